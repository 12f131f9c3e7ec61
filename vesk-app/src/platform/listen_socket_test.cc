#include "platform/listen_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace vesk::platform {
namespace {

bool inherited_by_children(NativeSocket socket) {
#ifdef _WIN32
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  // A descriptor survives exec unless FD_CLOEXEC is set.
  return (::fcntl(socket, F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

TEST(ListenTcp, ListensOnAnEphemeralPortKeptFromChildren) {
  auto socket = listen_tcp("127.0.0.1", 0, 16);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_NE(socket->port(), 0);
  EXPECT_FALSE(inherited_by_children(socket->native()));
  // After reset the object holds no handle, so port() gives 0.
  socket->reset();
  EXPECT_FALSE(socket->valid());
  EXPECT_EQ(socket->port(), 0);
}

TEST(AcceptConnection, GivesThePeerAddressAlsoOfAConnectionResetBeforeItWasTaken) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto listening = listen_tcp("127.0.0.1", 0, 16);
  ASSERT_TRUE(listening) << listening.error();
  const std::uint16_t port = listening->port();
  asio::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.assign(tcp::v4(), listening->release());
  acceptor.non_blocking(true);

  auto nothing = accept_connection(acceptor.native_handle());
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);

  auto connect_from = [&](const char* source) {
    tcp::socket client(io);
    client.open(tcp::v4());
    client.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return client;
  };
  tcp::socket kept = connect_from("127.0.0.2");
  auto taken = accept_connection(acceptor.native_handle());
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->peer_address, "127.0.0.2");
  EXPECT_FALSE(inherited_by_children((*taken)->socket.get()));

  // Bytes sent, then a reset (no lingering) while the connection still
  // waits to be taken: the system no longer tells the socket's peer, but
  // the accept does, and the bytes are still there to read.
  {
    tcp::socket client = connect_from("127.0.0.3");
    asio::write(client, asio::buffer(std::string_view("POST /ui/config HTTP/1.1\r\n")));
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
  }
  auto reset = accept_connection(acceptor.native_handle());
  ASSERT_TRUE(reset) << reset.error();
#ifdef _WIN32
  // Windows may drop such a connection from the backlog instead.
  if (*reset) EXPECT_EQ((*reset)->peer_address, "127.0.0.3");
#else
  ASSERT_TRUE(*reset);
  EXPECT_EQ((*reset)->peer_address, "127.0.0.3");
#endif
}

}  // namespace
}  // namespace vesk::platform
