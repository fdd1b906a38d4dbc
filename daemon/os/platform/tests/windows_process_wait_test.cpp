// The Windows exit wait over an in-memory process table that answers as kernel32 does: an unknown id
// fails with ERROR_INVALID_PARAMETER, refused rights with ERROR_ACCESS_DENIED, a running process's
// exit code reads 259, an exited process stays openable while a handle of it is open and its id may
// pass to a new process only after that; registered waits are signalled from another thread.

#include "daemon/os/platform/windows_process_wait.h"

#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <mutex>
#include <thread>

namespace app::daemon::os::platform {
namespace {

namespace rt = quill::runtime;
using Api = ProcessWaitApi;

class InMemoryProcesses final : public ProcessWaitApi {
 public:
  rt::Channel<Handle> registered{rt::kUnlimited};
  std::function<void(uint32_t access, uint32_t id)> beforeOpen;

  void start(uint32_t id, uint32_t refusedRights = 0) {
    std::lock_guard lock(mutex_);
    processes_[id] = std::make_shared<Process>(Process{.refusedRights = refusedRights});
  }
  // Ends the process and signals its waits, as the system does, from a thread of its own.
  void exit(uint32_t id, uint32_t code) {
    std::vector<std::function<void()>> signalled;
    {
      std::lock_guard lock(mutex_);
      const auto& process = processes_.at(id);
      process->exited = true;
      process->exitCode = code;
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->second.first != process) {
          ++it;
          continue;
        }
        signalled.push_back(std::move(it->second.second));
        it = waits_.erase(it);
      }
      forgetIfUnreferenced(id);
    }
    std::thread([signalled] {
      for (const auto& callback : signalled) callback();
    }).join();
  }
  // Gives the id to a new running process; false while the old one is still referenced.
  bool reuse(uint32_t id) {
    {
      std::lock_guard lock(mutex_);
      if (processes_.count(id)) return false;
    }
    start(id);
    return true;
  }

  Handle openProcess(uint32_t access, uint32_t id) override {
    if (beforeOpen) beforeOpen(access, id);
    std::lock_guard lock(mutex_);
    ++opens_;
    const auto found = processes_.find(id);
    if (found == processes_.end()) return fail(kErrorInvalidParameter);
    if (access & found->second->refusedRights) return fail(kErrorAccessDenied);
    ++found->second->handles;
    handles_[++lastHandle_] = {id, found->second};
    return lastHandle_;
  }
  bool getExitCodeProcess(Handle process, uint32_t* code) override {
    std::lock_guard lock(mutex_);
    const auto& opened = handles_.at(process).second;
    *code = opened->exited ? opened->exitCode : kStillActive;
    return true;
  }
  Handle registerWait(Handle process, std::function<void()> signalled) override {
    std::shared_ptr<Process> opened;
    {
      std::lock_guard lock(mutex_);
      opened = handles_.at(process).second;
      if (!opened->exited) waits_[++lastHandle_] = {opened, std::move(signalled)};
    }
    if (opened->exited) std::thread(signalled).join();  // an exited process's handle is signalled at once
    ++registeredWaits_;
    registered.TrySend(lastHandle_);
    return lastHandle_;
  }
  void unregisterWait(Handle wait) override {
    std::lock_guard lock(mutex_);
    waits_.erase(wait);
  }
  void closeHandle(Handle handle) override {
    std::lock_guard lock(mutex_);
    const auto [id, process] = handles_.at(handle);
    handles_.erase(handle);
    --process->handles;
    forgetIfUnreferenced(id);
  }
  uint32_t lastError() override { return lastError_; }

  size_t openHandles() {
    std::lock_guard lock(mutex_);
    return handles_.size();
  }
  size_t pendingWaits() {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }
  int opens() const { return opens_; }
  int registeredWaits() const { return registeredWaits_; }

 private:
  struct Process {
    uint32_t refusedRights = 0;
    bool exited = false;
    uint32_t exitCode = 0;
    int handles = 0;
  };

  Handle fail(uint32_t error) {
    lastError_ = error;
    return 0;
  }
  void forgetIfUnreferenced(uint32_t id) {
    const auto found = processes_.find(id);
    if (found != processes_.end() && found->second->exited && found->second->handles == 0) processes_.erase(found);
  }

  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<Process>> processes_;
  std::map<Handle, std::pair<uint32_t, std::shared_ptr<Process>>> handles_;
  std::map<Handle, std::pair<std::shared_ptr<Process>, std::function<void()>>> waits_;
  Handle lastHandle_ = 0x100;
  uint32_t lastError_ = 0;
  std::atomic<int> opens_ = 0;
  std::atomic<int> registeredWaits_ = 0;
};

template <class F>
auto RunTask(F body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

bool AwaitExit(const std::shared_ptr<InMemoryProcesses>& processes, int64_t pid) {
  return RunTask([&]() -> rt::Task<bool> {
    auto wait = WindowsProcessWait::awaitExit(processes, pid);
    co_return co_await std::move(wait);
  });
}

TEST(WindowsProcessWait, ProcessesWithoutALiveHandleAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    int64_t pid;
    std::function<void(InMemoryProcesses&)> setUp;
    int opens;
  };
  const auto none = [](InMemoryProcesses&) {};
  const std::vector<Case> cases = {
      {"zero", 0, none, 0},
      {"negative", -1, none, 0},
      {"above 2^31-1", int64_t{INT32_MAX} + 1, none, 0},
      // Narrowed to 32 bits this is 1, a live process here.
      {"narrowed onto a live id", 4294967297, [](InMemoryProcesses& p) { p.start(1); }, 0},
      {"no such process", 4242, none, 1},
      {"query refused", 4242, [](InMemoryProcesses& p) { p.start(4242, Api::kProcessQueryLimitedInformation); }, 1},
      {"synchronize refused", 4242, [](InMemoryProcesses& p) { p.start(4242, Api::kSynchronize); }, 2},
  };
  for (const auto& c : cases) {
    const auto processes = std::make_shared<InMemoryProcesses>();
    c.setUp(*processes);
    EXPECT_FALSE(AwaitExit(processes, c.pid)) << c.name;
    EXPECT_EQ(processes->opens(), c.opens) << c.name;
    EXPECT_EQ(processes->openHandles(), 0u) << c.name;
  }
  // An exited process that is still referenced reads its exit code, not 259.
  const auto processes = std::make_shared<InMemoryProcesses>();
  processes->start(77);
  const Handle held = processes->openProcess(Api::kProcessQueryLimitedInformation, 77);
  processes->exit(77, 0);
  EXPECT_FALSE(AwaitExit(processes, 77));
  processes->closeHandle(held);
  EXPECT_EQ(processes->openHandles(), 0u);
}

TEST(WindowsProcessWait, ALiveProcessIsWaitedForOnTheSystemsSignal) {
  const auto processes = std::make_shared<InMemoryProcesses>();
  processes->start(500);
  const bool exited = RunTask([&]() -> rt::Task<bool> {
    auto scope = co_await rt::CurrentScope();
    auto wait = [&]() -> rt::Task<bool> { co_return co_await WindowsProcessWait::awaitExit(processes, 500); };
    auto waiting = scope.Async(wait);
    co_await processes->registered.Receive();
    processes->exit(500, 3);
    co_return co_await waiting.Await();
  });
  EXPECT_TRUE(exited);
  EXPECT_EQ(processes->registeredWaits(), 1);
  EXPECT_EQ(processes->pendingWaits(), 0u);
  EXPECT_EQ(processes->openHandles(), 0u);
}

TEST(WindowsProcessWait, AProcessThatExitedWith259IsWaitedOnceNotForever) {
  const auto processes = std::make_shared<InMemoryProcesses>();
  processes->start(600);
  const Handle held = processes->openProcess(Api::kProcessQueryLimitedInformation, 600);
  processes->exit(600, Api::kStillActive);
  EXPECT_TRUE(AwaitExit(processes, 600));
  EXPECT_EQ(processes->registeredWaits(), 1);
  processes->closeHandle(held);
  EXPECT_EQ(processes->openHandles(), 0u);
}

TEST(WindowsProcessWait, AnExitBetweenTheTwoOpensIsThatProcesssNotANewcomersOnItsId) {
  const auto processes = std::make_shared<InMemoryProcesses>();
  processes->start(700);
  bool reused = false;
  processes->beforeOpen = [&](uint32_t access, uint32_t id) {
    if (!(access & Api::kSynchronize)) return;
    processes->exit(id, 0);
    reused = processes->reuse(id);
    if (reused) processes->exit(id, 1);  // keeps a faulty wait from hanging the test
  };
  EXPECT_TRUE(AwaitExit(processes, 700));
  EXPECT_FALSE(reused);
  EXPECT_EQ(processes->registeredWaits(), 0);
  EXPECT_EQ(processes->openHandles(), 0u);
}

TEST(WindowsProcessWait, CancellingTheWaitWithdrawsItAndClosesTheHandle) {
  const auto processes = std::make_shared<InMemoryProcesses>();
  processes->start(800);
  RunTask([&]() -> rt::Task<void> {
    auto scope = co_await rt::CurrentScope();
    auto wait = [&]() -> rt::Task<void> { co_await WindowsProcessWait::awaitExit(processes, 800); };
    const auto waiting = scope.Launch(wait);
    co_await processes->registered.Receive();
    co_await rt::CancelAndJoin(waiting);
    EXPECT_TRUE(waiting->IsCancelled());
  });
  EXPECT_EQ(processes->pendingWaits(), 0u);
  EXPECT_EQ(processes->openHandles(), 0u);
  processes->exit(800, 0);  // nothing is left to call back
}

}  // namespace
}  // namespace app::daemon::os::platform
