// The walk against a reader of the test's own: it never runs further ahead of its reader than the
// queue's room (and the one item it is sending), and once the reader has gone it makes at most one
// more item. Every file the walk hashes it opens, so the opens that inotify reports count its items.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/tree/walk.h"
#include "runtime_fixture.h"

namespace {

using namespace ombrix::service::tree;
using namespace std::chrono_literals;

// The files of `directory` opened so far, as inotify reports them.
class Opens {
 public:
  explicit Opens(const std::string& directory) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_, directory.c_str(), IN_OPEN), 0);
  }
  ~Opens() { ::close(fd_); }
  // The count once it has reached `count` (or after a long safety limit without progress).
  std::size_t AwaitAtLeast(std::size_t count) {
    while (count_ < count) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20000) <= 0) break;
      Drain();
    }
    return count_;
  }
  // Every open made so far: inotify queues the event within the open itself.
  std::size_t Now() {
    Drain();
    return count_;
  }

 private:
  void Drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->len > 0) ++count_;  // the directory's own opening has no name
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  int fd_;
  std::size_t count_ = 0;
};

// A walk that hashes each of `files` small files, started at once; its opens counted from the start.
struct HashingWalk {
  explicit HashingWalk(std::size_t files) : opens(Filled(dir, files)) {
    WalkOptions options;
    options.yield_regular_files = true;
    options.file_contents_hash = true;
    auto [sender, reader] = WalkQueue::Create(kWalkChannelCapacity);
    receiver = std::move(reader);
    walked = runtime.Start(WalkTree(dir.path(), options, std::move(sender), std::make_shared<ombrix::service::files::TimeLogThrottles>()));
  }
  static std::string Filled(const testing_support::TempDir& dir, std::size_t files) {
    for (std::size_t f = 0; f < files; ++f) std::ofstream(dir / std::to_string(f)) << "x";
    return dir.path();
  }
  ombrix::lifecycle::AgentRuntime agent{2};  // the walk's steps run on its blocking pool
  testing_support::Runtime runtime;
  testing_support::TempDir dir;
  Opens opens;
  decltype(WalkQueue::Create(0).second) receiver;
  decltype(runtime.Start(WalkTree({}, {}, {}, {}))) walked;
};

TEST(WalkDeparture, TheWalkKeepsToItsQueueAndStopsWithinOneItemOfItsReadersDeparture) {
  constexpr std::size_t kFiles = 300;
  HashingWalk walk(kFiles);
  auto& [agent, runtime, dir, opens, receiver, walked] = walk;

  constexpr std::size_t kTaken = 5;
  for (std::size_t i = 0; i < kTaken; ++i) {
    auto item = runtime.Start(receiver->Receive()).get();
    ASSERT_TRUE(item.has_value());
  }
  // The reader pauses: the walk fills the queue and makes the one item it then waits to send.
  const std::size_t bound = kTaken + kWalkChannelCapacity + 1;
  EXPECT_EQ(opens.AwaitAtLeast(bound), bound);
  // The reader goes; the walk ends without another open, or with one at most.
  receiver.reset();
  ASSERT_EQ(walked.wait_for(20s), std::future_status::ready);
  walked.get();
  const std::size_t total = opens.Now();
  EXPECT_GE(total, bound);
  EXPECT_LE(total, bound + 1);
}

// A reader that goes while the walk is busy: whatever the walk was doing, it made no more than the
// queue's room and the item it was sending beyond what was read, plus one item past the departure.
TEST(WalkDeparture, AReaderThatGoesMidWalkLeavesAtMostOneItemMore) {
  constexpr std::size_t kFiles = 2000;
  HashingWalk walk(kFiles);
  auto& [agent, runtime, dir, opens, receiver, walked] = walk;
  std::size_t taken = 0;
  while (taken < kFiles / 2) {
    ASSERT_TRUE(runtime.Start(receiver->Receive()).get().has_value());
    ++taken;
  }
  receiver.reset();
  ASSERT_EQ(walked.wait_for(20s), std::future_status::ready);
  walked.get();
  EXPECT_LE(opens.Now(), taken + kWalkChannelCapacity + 1 + 1);
}

}  // namespace
