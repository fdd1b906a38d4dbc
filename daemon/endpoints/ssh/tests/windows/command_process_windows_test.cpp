// A command's `ssh` client found again by pid on Windows, through the real calls: its end is seen on
// the system's signal, and a wait that the system refuses, or that cannot be made on a process that
// is not ours to wait on, is no end.

#include "daemon/endpoints/ssh/command_records.h"
#include "daemon/os/platform/windows_process_wait.h"
#include "daemon/os/process/tests/windows/child_roles.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

namespace app::daemon::endpoints::ssh {
namespace {

namespace rt = quill::runtime;
using app::daemon::os::platform::Handle;
using app::daemon::os::platform::ProcessWaitApi;
using app::daemon::testing::roleOnLoad;
using app::daemon::testing::startRole;

// The real calls, of which the open of a waitable handle or the wait itself may be refused.
class RefusingProcessWait final : public ProcessWaitApi {
 public:
  bool refuseOpen = false;
  bool refuseWait = false;

  Handle openProcess(uint32_t access, uint32_t processId) override {
    if (refuseOpen && (access & kSynchronize)) {
      refused_ = true;
      return 0;
    }
    refused_ = false;
    const Handle handle = real_->openProcess(access, processId);
    if (handle) ++open_;
    return handle;
  }
  bool getExitCodeProcess(Handle process, uint32_t* code) override { return real_->getExitCodeProcess(process, code); }
  Handle registerWait(Handle process, std::function<void()> signalled) override {
    return refuseWait ? 0 : real_->registerWait(process, std::move(signalled));
  }
  void unregisterWait(Handle wait) override { real_->unregisterWait(wait); }
  void closeHandle(Handle handle) override {
    real_->closeHandle(handle);
    --open_;
  }
  uint32_t lastError() override { return refused_ ? kErrorAccessDenied : real_->lastError(); }
  int openHandles() const { return open_; }

 private:
  std::shared_ptr<ProcessWaitApi> real_ = app::daemon::os::platform::nativeProcessWaitApi();
  bool refused_ = false;
  std::atomic<int> open_ = 0;
};

// How onExit ended: "exit", or the failure's text.
std::string onExitOf(const std::shared_ptr<ProcessHandle>& handle) {
  return rt::RunBlocking(
      [&]() -> rt::Task<std::string> {
        try {
          co_await handle->onExit();
          co_return "exit";
        } catch (const quill::util::IOException& failure) {
          co_return failure.what();
        }
      },
      rt::Context(rt::dispatchers::Default()));
}

TEST(WindowsCommandProcess, TheEndIsSeenOnTheSystemsSignalAndTheHandleIsLetGo) {
  ASSERT_TRUE(roleOnLoad);
  const auto child = startRole("wait");
  const auto calls = std::make_shared<RefusingProcessWait>();
  {
    const auto handle = ProcessHandle::of(child->pid(), calls);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->isAlive());
    EXPECT_EQ(calls->openHandles(), 1);
    auto wait = [&]() -> rt::Task<void> {
      const rt::JobPtr waiting = rt::Scope(rt::Context(rt::dispatchers::Default())).Launch([handle]() -> rt::Task<void> {
        co_await handle->onExit();
      });
      handle->terminate(true);
      co_await rt::Join(waiting);
    };
    rt::RunBlocking(wait, rt::Context(rt::dispatchers::Default()));
    EXPECT_FALSE(handle->isAlive());
    EXPECT_EQ(onExitOf(handle), "exit");
  }
  EXPECT_EQ(calls->openHandles(), 0);
}

TEST(WindowsCommandProcess, AWaitThatCannotBeMadeIsNoExit) {
  const auto child = startRole("wait");
  const auto refusedWait = std::make_shared<RefusingProcessWait>();
  refusedWait->refuseWait = true;
  const auto waitRefused = ProcessHandle::of(child->pid(), refusedWait);
  ASSERT_NE(waitRefused, nullptr);
  EXPECT_EQ(onExitOf(waitRefused), "Cannot watch process " + std::to_string(child->pid()));

  // Not ours to wait on: still found, still alive, and its end cannot be awaited.
  const auto refusedOpen = std::make_shared<RefusingProcessWait>();
  refusedOpen->refuseOpen = true;
  const auto notOurs = ProcessHandle::of(child->pid(), refusedOpen);
  ASSERT_NE(notOurs, nullptr);
  EXPECT_TRUE(notOurs->isAlive());
  EXPECT_EQ(onExitOf(notOurs), "Cannot watch process " + std::to_string(child->pid()));
  EXPECT_TRUE(child->isAlive());
  child->terminate(true);
  EXPECT_EQ(rt::RunBlocking([&]() -> rt::Task<int32_t> { co_return co_await child->awaitExit(); }), 1);
  EXPECT_EQ(onExitOf(waitRefused), "exit") << "an ended process needs no wait";
}

TEST(WindowsCommandProcess, NoHandleForAnIdThatNamesNoProcess) {
  const auto calls = std::make_shared<RefusingProcessWait>();
  for (const int64_t pid : {int64_t{0}, int64_t{-4}, int64_t{4294967297}, int64_t{0x7ffffff0}}) {
    EXPECT_EQ(ProcessHandle::of(pid, calls), nullptr) << pid;
  }
  EXPECT_EQ(calls->openHandles(), 0);
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
