// The socket-end watch on a real socket pair: data does not end it, the peer's close does, once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "brume/ide/peers/peer_server.h"
#include "brume/ide/sessions/sessions_channel.h"

namespace brume::sessions {
namespace {

TEST(SocketEndWatch, ReportsThePeersCloseOnceAndDropsItsData) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::mutex m;
  std::condition_variable cv;
  int ends = 0;
  auto watch = SocketEndWatch::start(std::make_shared<Socket>(pair[0]), [&] {
    std::lock_guard lock(m);
    ++ends;
    cv.notify_all();
  });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SocketEndWatch>>(watch));
  const std::string noise(100000, 'x');  // more than the socket holds: the watch must read it away
  size_t sent = 0;
  while (sent < noise.size()) {
    const ssize_t n = ::send(pair[1], noise.data() + sent, noise.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  ::close(pair[1]);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ends > 0; }));
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace brume::sessions
