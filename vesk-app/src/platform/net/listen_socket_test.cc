#include "platform/net/listen_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

bool inherited_by_children(NativeSocket socket) {
#ifdef _WIN32
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  return (::fcntl(socket, F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

TEST(ListenTcp, ListensOnAnEphemeralPortKeptFromChildren) {
  auto socket = listen_tcp("127.0.0.1", 0, 16);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_NE(socket->port(), 0);
  EXPECT_FALSE(inherited_by_children(socket->native()));
  socket->reset();
  EXPECT_FALSE(socket->valid());
  EXPECT_EQ(socket->port(), 0);
}

}  // namespace
}  // namespace vesk::platform
