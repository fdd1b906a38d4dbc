// The developer tools of `ombrix` run as processes against real peers on Unix-domain and TCP sockets.

#include "ombrix/entry/tests/process_runner.h"
#include "ombrix/entry/tests/unix_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <future>
#include <thread>

namespace ombrix::testing {
namespace {

using ::testing::IsEmpty;

struct EchoCase {
  std::vector<std::string> options;
  std::string peer_sends;  // empty: the peer ends its sending direction at once
  std::string peer_gets;
  std::vector<std::string> lines;  // "@" stands for the socket's path
};

TEST(UnixSocketEcho, RepliesWithThePrefixAndReportsEachStep) {
  const EchoCase cases[] = {
      {{"--max-messages", "1"},
       "hi",
       "echo: hi",
       {"echo:  Connected to '@'", "echo:  max_messages = 1", "echo:  Read 2 bytes", "echo:  Wrote 8 bytes",
        "echo:  max_messages = 0"}},
      {{"--echo-prefix=", "--max-messages=+1"},
       "hi",
       "hi",
       {" Connected to '@'", " max_messages = 1", " Read 2 bytes", " Wrote 2 bytes", " max_messages = 0"}},
      {{"--max-messages", "0"}, "hi", "", {"echo:  Connected to '@'", "echo:  max_messages = 0"}},
      {{}, "", "", {"echo:  Connected to '@'", "echo:  max_messages = 1000000", "echo:  Read 0 bytes"}},
  };
  for (const auto& c : cases) {
    std::string got;
    UnixPeer peer([&](int connection) {
      if (c.peer_sends.empty()) {
        ::shutdown(connection, SHUT_WR);
      } else {
        UnixPeer::Send(connection, c.peer_sends);
      }
      got = UnixPeer::ReadToEnd(connection);
    });
    std::vector<std::string> args{"unix-socket-echo", "--client", peer.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = RunOmbrix(args);
    peer.Join();
    const std::string name = ::testing::PrintToString(c.options);
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(got, c.peer_gets) << name;
    std::string expected;
    for (std::string line : c.lines) {
      if (const auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, peer.path());
      expected += line + "\n";
    }
    EXPECT_EQ(r.err, expected) << name;
    EXPECT_THAT(r.out, IsEmpty()) << name;
  }
}

TEST(UnixSocketProxy, StdinEndReachesThePeerWhileItsDataStillComesBack) {
  std::string got;
  // The peer answers only after it has seen the end of the stream.
  UnixPeer peer([&](int connection) {
    got = UnixPeer::ReadToEnd(connection);
    UnixPeer::Send(connection, "down");
  });
  const RunResult r = RunOmbrix({"unix-socket-proxy", peer.path()}, With().Stdin("up"));
  peer.Join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got, "up");
  EXPECT_EQ(r.out, "down");
  EXPECT_THAT(r.err, IsEmpty());
}

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(TcpSocketEchoServer, ReturnsWhatAClientSendsThenEnds) {
  const uint16_t port = FreeLoopbackPort();
  const std::string message = "twenty bytes, please";
  std::string got;
  std::promise<void> bound;  // the tool reports on standard error once it listens
  std::thread client([&] {
    if (bound.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      UnixPeer::Send(fd, message);
      ::shutdown(fd, SHUT_WR);
      got = UnixPeer::ReadToEnd(fd);
    }
    ::close(fd);
  });
  bool reported = false;
  const RunResult r = RunOmbrix({"tcp-socket-echo-server", "--port", std::to_string(port)},
                                With().Limit(std::chrono::seconds(30)).OnStderr([&](const std::string& err) {
                                  if (!reported && err.find("Socket bound\n") != std::string::npos) {
                                    reported = true;
                                    bound.set_value();
                                  }
                                }));
  if (!reported) bound.set_value();
  client.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Socket bound\n");
  EXPECT_EQ(got, message);
}

}  // namespace
}  // namespace ombrix::testing
