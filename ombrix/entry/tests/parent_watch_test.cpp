#include "ombrix/entry/lifecycle/parent_watch.h"
#include "ombrix/logging/subscriber.h"
#include "ombrix/logging/testing/captured_log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

extern char** environ;

namespace ombrix::lifecycle {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Counter final : WatchedClients {
  Counter(uint64_t initial, bool stop, bool keep_running) : count(initial), stop_flag(stop), keep(keep_running) {}
  uint64_t clients() const override { return count.load(); }
  void set_stop_when_no_clients(bool stop) override { stop_flag.store(stop); }
  bool keep_running_without_clients() const override { return keep; }
  std::atomic<uint64_t> count;
  std::atomic<bool> stop_flag;
  bool keep;
};

pid_t StartChild(const char* program, const char* argument) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  EXPECT_EQ(::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The watcher registry is process-wide, like the runtime the watches run on: one executor for the
// whole test program, never torn down.
boost::asio::any_io_executor Workers() {
  struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  };
  static auto* runtime = [] {
    auto* created = new Runtime;
    std::thread([created] { created->io.run(); }).detach();
    return created;
  }();
  return runtime->io.get_executor();
}

class ParentWatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A watch on a live process of the next test would otherwise be replaced with a DEBUG line there.
    ParentWatchSet(static_cast<uint32_t>(::getpid()), transport::ShutdownSignal::Create(),
                   std::make_shared<Counter>(1, false, true), Workers(), 1h);
  }

  void Watch(pid_t pid, std::shared_ptr<Counter> counter, std::chrono::milliseconds period = 20ms) {
    ParentWatchSet(static_cast<uint32_t>(pid), signal_, std::move(counter), Workers(), period);
  }
  bool ShutsDownWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!signal_.IsRunning()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return !signal_.IsRunning();
  }

  transport::ShutdownSignal signal_ = transport::ShutdownSignal::Create();
  logging::testing::CapturedLog log_{logging::CategoryLevel::Debug};
};

TEST_F(ParentWatchTest, ProcessGoneAtInstallationIsSeenAtTheFirstCheck) {
  const pid_t child = StartChild("true", nullptr);
  ::waitpid(child, nullptr, 0);
  Watch(child, std::make_shared<Counter>(0, false, true), 1h);  // only the immediate first check can see it
  EXPECT_TRUE(ShutsDownWithin(3s));
  EXPECT_THAT(log_.Text(), HasSubstr(" INFO ombrix_service::parent_watch the watched parent process died and no "
                                       "client is connected, shutting down\n"));
}

TEST_F(ParentWatchTest, ShutsDownAfterTheParentDiesButNotBeforeItIsReaped) {
  const pid_t child = StartChild("sleep", "30");
  Watch(child, std::make_shared<Counter>(0, false, true));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(signal_.IsRunning());
  ::kill(child, SIGKILL);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(signal_.IsRunning());  // a zombie still exists
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(ShutsDownWithin(3s));
}

TEST_F(ParentWatchTest, WithClientsConnectedOnlyTheStopAtLastDisconnectIsArmed) {
  const pid_t child = StartChild("sleep", "30");
  auto counter = std::make_shared<Counter>(2, true, true);
  Watch(child, counter);
  EXPECT_FALSE(counter->stop_flag);  // keep-running transports withdraw a pending stop
  KillAndReap(child);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!counter->stop_flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(counter->stop_flag);
  EXPECT_TRUE(signal_.IsRunning());
  EXPECT_THAT(log_.Text(), HasSubstr("the watched parent process died; Ombrix will shut down once its clients disconnect"));
}

TEST_F(ParentWatchTest, StandingStopRuleIsKept) {
  const pid_t child = StartChild("sleep", "30");
  auto counter = std::make_shared<Counter>(1, true, false);
  Watch(child, counter);
  EXPECT_TRUE(counter->stop_flag);
  KillAndReap(child);
}

TEST_F(ParentWatchTest, ProcessIdZeroLeavesTheWatchAlone) {
  const pid_t child = StartChild("sleep", "30");
  Watch(child, std::make_shared<Counter>(0, false, true));
  const std::string before = log_.Text();
  Watch(0, std::make_shared<Counter>(0, false, true));
  EXPECT_EQ(log_.Text(), before);
  KillAndReap(child);
  EXPECT_TRUE(ShutsDownWithin(3s));
}

TEST_F(ParentWatchTest, NewWatchReplacesTheOld) {
  const pid_t first = StartChild("sleep", "30");
  const pid_t second = StartChild("sleep", "30");
  auto replaced = std::make_shared<Counter>(0, false, true);
  Watch(first, replaced, 1h);
  Watch(second, std::make_shared<Counter>(0, false, true));
  EXPECT_THAT(log_.Text(), HasSubstr(" DEBUG ombrix_service::parent_watch replacing the existing parent-death watcher\n"));
  // The replaced watcher ends at once, releasing what it holds, instead of waiting for its next tick.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (replaced.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(replaced.use_count(), 1);
  KillAndReap(first);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(signal_.IsRunning());
  KillAndReap(second);
  EXPECT_TRUE(ShutsDownWithin(3s));
}

TEST_F(ParentWatchTest, EndsSilentlyWhenTheAgentShutsDownOtherwise) {
  const pid_t child = StartChild("sleep", "30");
  Watch(child, std::make_shared<Counter>(0, false, true));
  signal_.MarkShuttingDown();
  std::this_thread::sleep_for(50ms);
  KillAndReap(child);
  std::this_thread::sleep_for(150ms);
  EXPECT_THAT(log_.Text(), ::testing::Not(HasSubstr("parent process died")));
}

TEST(ProcessExists, ExistingAndGoneProcesses) {
  EXPECT_TRUE(ProcessExists(static_cast<uint32_t>(::getpid())));
  EXPECT_TRUE(ProcessExists(1));  // exists even where the probe would be refused
  const pid_t child = StartChild("true", nullptr);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessExists(static_cast<uint32_t>(child)));
}

}  // namespace
}  // namespace ombrix::lifecycle
