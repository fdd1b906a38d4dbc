// The handshake's socket calls over Winsock, against a listener of the test on 127.0.0.1: bytes both
// ways, the end of the stream, the read time-out, a refused connection's text and a shutdown that
// wakes a blocked read.

#include "daemon/toolagent/handshake/platform/line_socket.h"
#include "kernel/base/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace app::daemon::agent::handshake::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A listening socket on a free loopback port; accept() gives the peer of the next connection.
class Listener {
 public:
  Listener() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 4);
    int size = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { closeListener(); }
  uint16_t port() const { return port_; }
  SOCKET accept() { return ::accept(socket_, nullptr, nullptr); }
  void closeListener() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

std::string ReceiveAll(SocketHandle socket) {
  std::string text;
  char chunk[64];
  while (const std::size_t n = receiveSome(socket, chunk, sizeof chunk)) text.append(chunk, n);
  return text;
}

TEST(LineSocketWindows, BytesGoBothWaysAndThePeersCloseEndsTheStream) {
  Listener listener;
  const SocketHandle client = connectTcp("127.0.0.1", listener.port(), 10s, 5s);
  const SOCKET peer = listener.accept();
  sendAll(client, "HELLO agent\r\n");
  char received[32] = {};
  int got = 0;
  while (got < 13) got += ::recv(peer, received + got, sizeof received - got, 0);
  EXPECT_EQ(std::string(received, got), "HELLO agent\r\n");
  const std::string answer = "VERSION 1\nREADY\n";
  ::send(peer, answer.data(), static_cast<int>(answer.size()), 0);
  ::closesocket(peer);
  EXPECT_EQ(ReceiveAll(client), answer);
  closeSocket(client);
}

TEST(LineSocketWindows, AReadWithoutDataTimesOut) {
  Listener listener;
  const SocketHandle client = connectTcp("localhost", listener.port(), 200ms, 5s);
  const SOCKET peer = listener.accept();
  char chunk[8];
  try {
    receiveSome(client, chunk, sizeof chunk);
    ADD_FAILURE() << "the read returned";
  } catch (const quill::util::IOException& failure) {
    EXPECT_STREQ(failure.what(), "Read timed out");
  }
  ::closesocket(peer);
  closeSocket(client);
}

TEST(LineSocketWindows, ARefusedConnectionAndAnUnknownHostSayWhere) {
  uint16_t port = 0;
  {
    Listener closed;
    port = closed.port();
  }
  try {
    connectTcp("127.0.0.1", port, 1s, 5s);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const quill::util::IOException& failure) {
    EXPECT_THAT(failure.what(), StartsWith("Cannot connect to 127.0.0.1:" + std::to_string(port) + ": "));
  }
  try {
    connectTcp("no-such-host.invalid", 22, 1s, 5s);
    ADD_FAILURE() << "resolved an invalid name";
  } catch (const quill::util::IOException& failure) {
    EXPECT_THAT(failure.what(), StartsWith("Cannot resolve no-such-host.invalid: "));
  }
}

TEST(LineSocketWindows, AShutdownEndsABlockedReadAndEveryLaterOne) {
  Listener listener;
  const SocketHandle client = connectTcp("127.0.0.1", listener.port(), 60s, 5s);
  const SOCKET peer = listener.accept();
  auto read = std::async(std::launch::async, [client] {
    char chunk[8];
    return receiveSome(client, chunk, sizeof chunk);
  });
  // The read may start before or after the shutdown: either way it ends at the stream's end.
  shutdownSocket(client);
  EXPECT_EQ(read.get(), 0u);
  char chunk[8];
  EXPECT_EQ(receiveSome(client, chunk, sizeof chunk), 0u);  // and every read after it
  ::closesocket(peer);
  closeSocket(client);
}

}  // namespace
}  // namespace app::daemon::agent::handshake::platform
