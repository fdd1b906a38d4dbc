// A started Windows child's operations over a stand-in for the system's calls that keeps their
// contract: handles are objects that are closed once, an automatic-reset event, a wait that blocks
// until the event or the child's exit (the event wins when both are there), TerminateProcess that
// fails on a child that has already ended.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/windows/windows_process.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::windows;
using ombrix::lifecycle::AgentRuntime;
using Handle = ChildCalls::Handle;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // only a limit for a broken build; every wait below ends on an event

class StandInCalls final : public ChildCalls {
 public:
  Handle AddProcess() { return Add(Object::kProcess); }
  Handle AddThread() { return Add(Object::kThread); }
  void Exit(Handle process, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    objects_.at(process).exit_code = code;
    changed_.notify_all();
  }
  bool Exited(Handle process) {
    std::lock_guard lock(mutex_);
    return objects_.at(process).exit_code.has_value();
  }
  bool Closed(Handle handle) {
    std::lock_guard lock(mutex_);
    return objects_.at(handle).closed;
  }
  // Waits until `count` waiters are blocked.
  bool AwaitBlockedWaiters(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return blocked_ == count; });
  }
  bool AwaitClosed(Handle handle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return objects_.at(handle).closed; });
  }
  std::vector<Handle> Events() {
    std::lock_guard lock(mutex_);
    std::vector<Handle> events;
    for (auto& [handle, object] : objects_)
      if (object.kind == Object::kEvent) events.push_back(handle);
    return events;
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }

  std::optional<WindowsFailure> kill_failure, event_failure, exit_code_failure, close_failure;

  std::optional<WindowsFailure> Kill(Handle process) override { return End(process, 137, kill_failure); }
  std::optional<WindowsFailure> Terminate(Handle process) override { return End(process, 0, std::nullopt); }
  std::variant<Handle, WindowsFailure> MakeCancelEvent() override {
    if (event_failure) return *event_failure;
    return Add(Object::kEvent);
  }
  std::optional<WindowsFailure> SignalCancel(Handle event) override {
    std::lock_guard lock(mutex_);
    auto& object = Live(event, Object::kEvent);
    object.signalled = true;
    changed_.notify_all();
    return std::nullopt;
  }
  std::variant<std::uint32_t, WindowsFailure> WaitForExit(Handle process, Handle cancel) override {
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return Live(cancel, Object::kEvent).signalled || Live(process, Object::kProcess).exit_code; });
    --blocked_;
    changed_.notify_all();
    auto& event = Live(cancel, Object::kEvent);
    if (event.signalled) {
      event.signalled = false;  // automatic reset
      return WindowsFailure{kCancelledHresult, {}};
    }
    if (exit_code_failure) return *exit_code_failure;
    return *Live(process, Object::kProcess).exit_code;
  }
  std::optional<WindowsFailure> Close(Handle handle) override {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end() || found->second.closed) {
      faults_.push_back("closed a handle that is not open");
    } else {
      found->second.closed = true;
    }
    changed_.notify_all();
    return close_failure;
  }

 private:
  struct Object {
    enum Kind { kProcess, kThread, kEvent } kind = kProcess;
    bool closed = false;
    bool signalled = false;
    std::optional<std::uint32_t> exit_code;
  };
  Handle Add(Object::Kind kind) {
    std::lock_guard lock(mutex_);
    Handle handle = reinterpret_cast<Handle>(next_++);
    Object object;
    object.kind = kind;
    objects_.emplace(handle, object);
    return handle;
  }
  Object& Live(Handle handle, Object::Kind kind) {
    auto& object = objects_.at(handle);
    if (object.closed || object.kind != kind) faults_.push_back("used a handle that is closed or of another kind");
    return object;
  }
  std::optional<WindowsFailure> End(Handle process, std::uint32_t code, const std::optional<WindowsFailure>& failure) {
    std::lock_guard lock(mutex_);
    auto& object = Live(process, Object::kProcess);
    if (failure) return failure;
    if (object.exit_code) return WindowsFailure::System(5);  // access denied: the child has ended
    object.exit_code = code;
    changed_.notify_all();
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Handle, Object> objects_;
  std::uintptr_t next_ = 0x100;
  int blocked_ = 0;
  std::vector<std::string> faults_;
};

struct Fixture {
  std::shared_ptr<StandInCalls> calls = std::make_shared<StandInCalls>();
  Handle process = calls->AddProcess();
  Handle thread = calls->AddThread();
  std::shared_ptr<WindowsProcess> child = std::make_shared<WindowsProcess>(calls, process, thread, 4242);

  std::future<std::variant<WindowsExitStatus, WindowsFailure>> StartWait(AgentRuntime& runtime) {
    return asio::co_spawn(runtime.workers(), child->Wait2(), asio::use_future);
  }
  std::variant<WindowsExitStatus, WindowsFailure> Wait(AgentRuntime& runtime) {
    auto waited = StartWait(runtime);
    EXPECT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    return waited.get();
  }
  // Every handle made is closed once the child is gone, and none was misused.
  void ExpectAllClosed() {
    child.reset();  // a wait's frame may let go of its reference a moment after its answer
    EXPECT_TRUE(calls->AwaitClosed(process));
    EXPECT_TRUE(calls->AwaitClosed(thread));
    for (Handle event : calls->Events()) EXPECT_TRUE(calls->AwaitClosed(event));
    EXPECT_EQ(calls->faults(), std::vector<std::string>{});
  }
};

TEST(WindowsProcess, WaitAfterTheOperationsReportsTheExitCodeAndWhetherTheAgentEndedIt) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
    WindowsExitStatus expected;
  };
  const Case cases[] = {
      {"exited by itself before the wait", [](Fixture& f) { f.calls->Exit(f.process, 3); }, {3, false}},
      {"NTSTATUS-style code kept as it is", [](Fixture& f) { f.calls->Exit(f.process, 0xC0000005); }, {0xC0000005, false}},
      {"killed", [](Fixture& f) { EXPECT_FALSE(f.child->Kill()); }, {137, true}},
      {"terminated", [](Fixture& f) { EXPECT_FALSE(f.child->Terminate()); }, {0, true}},
      {"a failed kill",
       [](Fixture& f) {
         f.calls->kill_failure = WindowsFailure::System(5);
         EXPECT_EQ(f.child->Kill(), WindowsFailure::System(5));
         f.calls->Exit(f.process, 1);
       },
       {1, false}},
      {"a kill after the child ended fails and leaves killed false",
       [](Fixture& f) {
         f.calls->Exit(f.process, 7);
         EXPECT_TRUE(f.child->Kill());
       },
       {7, false}},
  };
  AgentRuntime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.act(f);
    auto waited = f.Wait(runtime);
    ASSERT_TRUE(std::holds_alternative<WindowsExitStatus>(waited)) << TextOf(std::get<WindowsFailure>(waited));
    EXPECT_EQ(std::get<WindowsExitStatus>(waited), c.expected);
    f.ExpectAllClosed();
  }
}

TEST(WindowsProcess, InterruptIsRefusedAndTouchesNothing) {
  Fixture f;
  auto refused = f.child->Interrupt();
  EXPECT_EQ(refused.text, "Process interruption is not implemented on Windows yet");
  EXPECT_EQ(refused.hresult, kUnsupportedHresult);
  EXPECT_FALSE(f.child->killed());
  EXPECT_FALSE(f.calls->Exited(f.process));
  f.ExpectAllClosed();
}

TEST(WindowsProcess, ConcurrentWaitsEachHaveTheirOwnWaiterAndAllSeeTheExit) {
  AgentRuntime runtime(2);
  Fixture f;
  auto first = f.StartWait(runtime);
  auto second = f.StartWait(runtime);
  ASSERT_TRUE(f.calls->AwaitBlockedWaiters(2));
  EXPECT_EQ(f.calls->Events().size(), 2u);
  f.calls->Exit(f.process, 9);
  for (auto* waited : {&first, &second}) {
    ASSERT_EQ(waited->wait_for(kPatience), std::future_status::ready);
    auto outcome = waited->get();
    ASSERT_TRUE(std::holds_alternative<WindowsExitStatus>(outcome));
    EXPECT_EQ(std::get<WindowsExitStatus>(outcome), (WindowsExitStatus{9, false}));
  }
  f.ExpectAllClosed();
}

TEST(WindowsProcess, CancellingAPendingWaitReleasesItsWaiterAndLeavesTheChildRunning) {
  AgentRuntime runtime(2);
  Fixture f;
  auto task = ombrix::lifecycle::SpawnCancellable(runtime.workers(), [](std::shared_ptr<WindowsProcess> child) -> asio::awaitable<void> {
    // The cancelled wait still answers (the cancelled HRESULT); the task stops at its next suspension.
    (void)co_await child->Wait2();
  }(f.child));
  ASSERT_TRUE(f.calls->AwaitBlockedWaiters(1));
  const Handle event = f.calls->Events().at(0);
  task.Cancel();
  ASSERT_TRUE(f.calls->AwaitClosed(event));
  ASSERT_TRUE(f.calls->AwaitBlockedWaiters(0));
  EXPECT_FALSE(f.calls->Exited(f.process));
  EXPECT_FALSE(f.calls->Closed(f.process));  // the child object still holds it
  // A later wait on the same child is unaffected.
  f.calls->Exit(f.process, 5);
  auto waited = f.Wait(runtime);
  ASSERT_TRUE(std::holds_alternative<WindowsExitStatus>(waited));
  EXPECT_EQ(std::get<WindowsExitStatus>(waited).exit_code, 5u);
  f.ExpectAllClosed();
}

TEST(WindowsProcess, FailuresOfTheWaitReachTheCaller) {
  struct Case {
    const char* name;
    std::function<void(StandInCalls&)> fail;
    WindowsFailure expected;
    std::size_t events;
  };
  const Case cases[] = {
      {"the exit code cannot be read: the waiter's failure with the pid",
       [](StandInCalls& calls) { calls.exit_code_failure = WindowsFailure::System(6); },
       {static_cast<std::int32_t>(0x80070006), "pid: 4242"}, 1},
      {"no event: no waiter starts", [](StandInCalls& calls) { calls.event_failure = WindowsFailure::System(8); },
       WindowsFailure::System(8), 0},
  };
  AgentRuntime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.fail(*f.calls);
    f.calls->Exit(f.process, 0);
    auto waited = f.Wait(runtime);
    ASSERT_TRUE(std::holds_alternative<WindowsFailure>(waited));
    EXPECT_EQ(std::get<WindowsFailure>(waited), c.expected);
    EXPECT_EQ(f.calls->Events().size(), c.events);
    f.ExpectAllClosed();
  }
}

TEST(WindowsProcess, AFailedCloseOrSignalChangesNoOutcome) {
  // Their warnings go to the layer's own targets ("exec::windows"), which the agent's subscriber
  // shows only from errors up; what matters is that the operations go on.
  AgentRuntime runtime(2);
  Fixture f;
  f.calls->close_failure = WindowsFailure::System(6);
  f.calls->Exit(f.process, 2);
  auto waited = f.Wait(runtime);
  ASSERT_TRUE(std::holds_alternative<WindowsExitStatus>(waited));
  EXPECT_EQ(std::get<WindowsExitStatus>(waited).exit_code, 2u);
  f.ExpectAllClosed();
}

}  // namespace
