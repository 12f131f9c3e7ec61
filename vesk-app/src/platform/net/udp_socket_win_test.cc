#include "platform/net/udp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <array>

#include "platform/net/socket_handle.h"

namespace vesk::platform {
namespace {

// A UDP socket on 127.0.0.1 with a free port, standing for the time server.
class Peer {
 public:
  Peer() {
    ensure_winsock();
    socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() { ::closesocket(socket_); }
  std::uint16_t port() const { return port_; }

  // Answers the next datagram with `answer`; gives what it received.
  std::string answer(const std::string& answer) {
    std::array<char, 512> buffer;
    sockaddr_in from{};
    int length = sizeof from;
    const int n = ::recvfrom(socket_, buffer.data(), static_cast<int>(buffer.size()), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
    ::sendto(socket_, answer.data(), static_cast<int>(answer.size()), 0, reinterpret_cast<const sockaddr*>(&from),
             length);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UdpSocketWin, ExchangesOneDatagramAndCutsALongerAnswer) {
  Peer peer;
  auto socket = UdpSocket::open();
  ASSERT_TRUE(socket) << socket.error();
  ASSERT_TRUE(socket->set_receive_timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(socket->connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(socket->send(bytes("question")));
  EXPECT_EQ(peer.answer("a longer answer"), "question");
  std::array<std::uint8_t, 8> buffer{};
  auto got = socket->receive(buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, buffer.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "a longer");
}

TEST(UdpSocketWin, SilenceIsATimeOut) {
  Peer peer;  // never answers
  auto socket = UdpSocket::open();
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->set_receive_timeout(std::chrono::milliseconds(100)));
  ASSERT_TRUE(socket->connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(socket->send(bytes("question")));
  std::array<std::uint8_t, 48> buffer{};
  auto got = socket->receive(buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Connection timed out");
}

}  // namespace
}  // namespace vesk::platform
