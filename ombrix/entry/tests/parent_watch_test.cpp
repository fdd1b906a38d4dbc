#include "ombrix/entry/lifecycle/parent_watch.h"
#include "ombrix/logging/subscriber.h"
#include "ombrix/logging/testing/captured_log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <future>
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

// Checks stepped by the test: Tick() lets one further check happen, AwaitChecks(n) returns once the
// watch has made n checks after the first and waits for the next one.
class SteppedChecks final : public CheckPacer {
 public:
  boost::asio::awaitable<void> NextCheck() override {
    {
      std::lock_guard lock(mutex_);
      ++waits_;
    }
    changed_.notify_all();
    co_await ticks_.async_receive(boost::asio::use_awaitable);
  }
  void Tick() { ASSERT_TRUE(ticks_.try_send(boost::system::error_code{})); }
  bool AwaitChecks(int checks) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waits_ > checks; });
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ticks_{Workers(), 8};
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
};

// Clients whose release by the watch the test can wait for; the stop flag is kept as it was then.
struct ReleasedClients {
  struct Seen {
    std::promise<void> released;
    std::atomic<bool> stop_flag{false};
  };
  explicit ReleasedClients(uint64_t initial = 0, bool stop = false, bool keep_running = true)
      : counter(new Counter(initial, stop, keep_running), [seen = seen](Counter* c) {
          seen->stop_flag = c->stop_flag.load();
          delete c;
          seen->released.set_value();
        }) {}
  bool AwaitRelease() {
    counter.reset();
    return gone.wait_for(10s) == std::future_status::ready;
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::future<void> gone = seen->released.get_future();
  std::shared_ptr<Counter> counter;
};

// The receiving side lives in the coroutine's frame.
boost::asio::awaitable<void> AwaitShutdown(transport::ShutdownSignal receiver) { co_await receiver.Wait(); }

class ParentWatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A watch on a live process of the next test would otherwise be replaced with a DEBUG line there.
    ParentWatchSet(static_cast<uint32_t>(::getpid()), transport::ShutdownSignal::Create(),
                   std::make_shared<Counter>(1, false, true), Workers(), std::make_shared<SteppedChecks>());
  }

  void Watch(pid_t pid, std::shared_ptr<Counter> counter, std::shared_ptr<CheckPacer> pacer = nullptr) {
    ParentWatchSet(static_cast<uint32_t>(pid), signal_, std::move(counter), Workers(),
                   pacer ? std::move(pacer) : checks_);
  }
  // Waits for the shutdown on the signal itself.
  bool ShutsDown() {
    auto done = boost::asio::co_spawn(Workers(), AwaitShutdown(signal_.ReceiverOnly()), boost::asio::use_future);
    return done.wait_for(10s) == std::future_status::ready && !signal_.IsRunning();
  }

  transport::ShutdownSignal signal_ = transport::ShutdownSignal::Create();
  std::shared_ptr<SteppedChecks> checks_ = std::make_shared<SteppedChecks>();
  logging::testing::CapturedLog log_{logging::CategoryLevel::Debug};
};

TEST_F(ParentWatchTest, ProcessGoneAtInstallationIsSeenAtTheFirstCheck) {
  const pid_t child = StartChild("true", nullptr);
  ::waitpid(child, nullptr, 0);
  Watch(child, std::make_shared<Counter>(0, false, true));  // no tick: only the first check can see it
  EXPECT_FALSE(signal_.IsRunning()) << "the first check is made before the watch is installed";
  EXPECT_THAT(log_.Text(), HasSubstr(" INFO ombrix_service::parent_watch the watched parent process died and no "
                                       "client is connected, shutting down\n"));
}

TEST_F(ParentWatchTest, ShutsDownAfterTheParentDiesButNotBeforeItIsReaped) {
  const pid_t child = StartChild("sleep", "30");
  Watch(child, std::make_shared<Counter>(0, false, true));
  checks_->Tick();
  ASSERT_TRUE(checks_->AwaitChecks(1));
  EXPECT_TRUE(signal_.IsRunning());
  ::kill(child, SIGKILL);
  checks_->Tick();
  ASSERT_TRUE(checks_->AwaitChecks(2));
  EXPECT_TRUE(signal_.IsRunning());  // a zombie still exists
  ::waitpid(child, nullptr, 0);
  checks_->Tick();
  EXPECT_TRUE(ShutsDown());
}

TEST_F(ParentWatchTest, WithClientsConnectedOnlyTheStopAtLastDisconnectIsArmed) {
  const pid_t child = StartChild("sleep", "30");
  ReleasedClients clients(2, true, true);
  Watch(child, clients.counter);
  EXPECT_FALSE(clients.counter->stop_flag);  // keep-running transports withdraw a pending stop
  KillAndReap(child);
  checks_->Tick();
  ASSERT_TRUE(clients.AwaitRelease()) << "the watch ends once it has seen the death";
  EXPECT_TRUE(clients.seen->stop_flag);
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
  Watch(0, std::make_shared<Counter>(0, false, true), std::make_shared<SteppedChecks>());
  EXPECT_EQ(log_.Text(), before);
  KillAndReap(child);
  checks_->Tick();  // the first watch makes its next check
  EXPECT_TRUE(ShutsDown());
}

TEST_F(ParentWatchTest, NewWatchReplacesTheOld) {
  const pid_t first = StartChild("sleep", "30");
  const pid_t second = StartChild("sleep", "30");
  ReleasedClients replaced;
  auto first_checks = std::make_shared<SteppedChecks>();
  Watch(first, replaced.counter, first_checks);
  ASSERT_TRUE(first_checks->AwaitChecks(0));
  Watch(second, std::make_shared<Counter>(0, false, true));
  EXPECT_THAT(log_.Text(), HasSubstr(" DEBUG ombrix_service::parent_watch replacing the existing parent-death watcher\n"));
  // The replaced watcher ends at once, releasing what it holds, instead of waiting for its next check.
  EXPECT_TRUE(replaced.AwaitRelease());
  KillAndReap(first);
  checks_->Tick();
  ASSERT_TRUE(checks_->AwaitChecks(1));  // the new watch checked its live process
  EXPECT_TRUE(signal_.IsRunning());
  KillAndReap(second);
  checks_->Tick();
  EXPECT_TRUE(ShutsDown());
}

TEST_F(ParentWatchTest, EndsSilentlyWhenTheAgentShutsDownOtherwise) {
  const pid_t child = StartChild("sleep", "30");
  ReleasedClients clients;
  Watch(child, clients.counter);
  ASSERT_TRUE(checks_->AwaitChecks(0));
  signal_.MarkShuttingDown();
  EXPECT_TRUE(clients.AwaitRelease()) << "the watch ends without a further check";
  KillAndReap(child);  // the watch is gone: nothing sees this death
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
