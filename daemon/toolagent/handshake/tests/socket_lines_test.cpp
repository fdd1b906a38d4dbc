// The handshake's socket: a connection that the peer never completes fails after the connect time-out
// instead of hanging for the system's long SYN retries.
#include "daemon/toolagent/handshake/socket_lines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using app::daemon::agent::handshake::SocketLineStream;

TEST(SocketLineStream, AConnectThatIsNeverCompletedFailsAfterItsTimeOut) {
  // A listener whose accept queue is full: the kernel drops further SYNs, so a connect stays pending.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string failure;
  try {
    SocketLineStream::connect("127.0.0.1", ntohs(address.sin_port), std::chrono::milliseconds(5000), std::chrono::milliseconds(200));
  } catch (const quill::util::IOException& e) {
    failure = e.what();
  }
  EXPECT_THAT(failure, testing::AllOf(testing::StartsWith("Cannot connect to 127.0.0.1:"), testing::HasSubstr("timed out")));
  ::close(filler);
  ::close(listener);
}

}  // namespace
