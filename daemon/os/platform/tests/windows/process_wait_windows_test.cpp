// The exit wait over kernel32 and the system's thread-pool waits, under Wine or Windows: a child held
// suspended is waited for, woken by the system's callback once it is let go; a cancelled wait is
// withdrawn; a process that has ended, or an id no process can have, is answered at once.

#include "daemon/os/platform/windows_process_wait.h"

#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "kernel/base/native_text.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

namespace app::daemon::os::platform {
namespace {

namespace rt = quill::runtime;

// The real calls, reporting each registered wait and counting what stays open.
class ObservedProcessWait final : public ProcessWaitApi {
 public:
  rt::Channel<Handle> registered{rt::kUnlimited};

  Handle openProcess(uint32_t access, uint32_t processId) override {
    const Handle handle = real_->openProcess(access, processId);
    if (handle) ++openHandles_;
    return handle;
  }
  bool getExitCodeProcess(Handle process, uint32_t* code) override { return real_->getExitCodeProcess(process, code); }
  Handle registerWait(Handle process, std::function<void()> signalled) override {
    const Handle wait = real_->registerWait(process, std::move(signalled));
    if (wait) {
      ++pendingWaits_;
      registered.TrySend(wait);
    }
    return wait;
  }
  void unregisterWait(Handle wait) override {
    real_->unregisterWait(wait);
    --pendingWaits_;
  }
  void closeHandle(Handle handle) override {
    real_->closeHandle(handle);
    --openHandles_;
  }
  uint32_t lastError() override { return real_->lastError(); }

  int openHandles() const { return openHandles_; }
  int pendingWaits() const { return pendingWaits_; }

 private:
  std::shared_ptr<ProcessWaitApi> real_ = nativeProcessWaitApi();
  std::atomic<int> openHandles_ = 0;
  std::atomic<int> pendingWaits_ = 0;
};

// A child of the command interpreter that ends with `code` once its main thread is resumed.
struct SuspendedChild {
  PROCESS_INFORMATION process{};

  explicit SuspendedChild(int code) {
    std::wstring commandLine = L"\"" + quill::util::WideOfUtf8(quill::util::EnvironmentVariable("ComSpec").value_or("C:\\windows\\system32\\cmd.exe")) +
                               L"\" /c exit " + std::to_wstring(code);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
      ADD_FAILURE() << "CreateProcessW failed, error=" << GetLastError();
    }
  }
  ~SuspendedChild() {
    if (!process.hProcess) return;
    TerminateProcess(process.hProcess, 1);  // a no-op once it has ended
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  int64_t pid() const { return process.dwProcessId; }
  void resume() const { ResumeThread(process.hThread); }
  DWORD awaitEnd() const {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
  }
};

template <class F>
auto RunTask(F body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

TEST(WindowsProcessWaitNative, ALiveProcessIsWaitedForUntilTheSystemSignalsItsEnd) {
  const auto api = std::make_shared<ObservedProcessWait>();
  const SuspendedChild child(3);
  const bool exited = RunTask([&]() -> rt::Task<bool> {
    auto scope = co_await rt::CurrentScope();
    auto wait = [&]() -> rt::Task<bool> { co_return co_await WindowsProcessWait::awaitExit(api, child.pid()); };
    auto waiting = scope.Async(wait);
    co_await api->registered.Receive();  // the task is suspended on the system's wait
    child.resume();
    const bool answer = co_await waiting.Await();
    EXPECT_EQ(WaitForSingleObject(child.process.hProcess, 0), WAIT_OBJECT_0) << "the wait ended before the process";
    co_return answer;
  });
  EXPECT_TRUE(exited);
  EXPECT_EQ(child.awaitEnd(), 3u);
  EXPECT_EQ(api->pendingWaits(), 0);
  EXPECT_EQ(api->openHandles(), 0);
}

TEST(WindowsProcessWaitNative, CancellingTheWaitWithdrawsItAndClosesItsHandles) {
  const auto api = std::make_shared<ObservedProcessWait>();
  const SuspendedChild child(0);
  RunTask([&]() -> rt::Task<void> {
    auto scope = co_await rt::CurrentScope();
    auto wait = [&]() -> rt::Task<void> { co_await WindowsProcessWait::awaitExit(api, child.pid()); };
    const auto waiting = scope.Launch(wait);
    co_await api->registered.Receive();
    co_await rt::CancelAndJoin(waiting);
    EXPECT_TRUE(waiting->IsCancelled());
  });
  EXPECT_EQ(api->pendingWaits(), 0);
  EXPECT_EQ(api->openHandles(), 0);
  child.resume();  // no wait is left to call back
  EXPECT_EQ(child.awaitEnd(), 0u);
}

TEST(WindowsProcessWaitNative, WithoutALiveProcessTheAnswerIsImmediate) {
  const auto api = std::make_shared<ObservedProcessWait>();
  const SuspendedChild ended(5);
  ended.resume();
  ASSERT_EQ(ended.awaitEnd(), 5u);  // its handle, still open, keeps the id from passing to a new process
  for (const int64_t pid : {int64_t{0}, int64_t{-4}, int64_t{INT32_MAX} + 1, ended.pid()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(RunTask([&]() -> rt::Task<bool> { co_return co_await WindowsProcessWait::awaitExit(api, pid); }));
  }
  EXPECT_EQ(api->pendingWaits(), 0);
  EXPECT_EQ(api->openHandles(), 0);
}

}  // namespace
}  // namespace app::daemon::os::platform
