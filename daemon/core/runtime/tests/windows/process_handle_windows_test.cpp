// Live processes on Windows through their real calls: a child seen alive, in the process snapshot and
// with its executable, ended with exit code 1 and then gone; ids that name no process; and a handle
// recorded for an earlier process whose id a live one has now.

#include "daemon/core/runtime/process_handle.h"
#include "daemon/os/process/tests/windows/child_roles.h"
#include "kernel/runtime/runtime.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace app::daemon::runtime {

// The handle as it was recorded for the process that had this id `earlier` (100 ns) before.
struct ProcessHandleRecord {
  static ProcessHandle earlier(ProcessHandle handle, uint64_t earlier) {
    if (handle.created_) *handle.created_ -= earlier;
    return handle;
  }
};

namespace {

namespace rt = quill::runtime;
using app::daemon::testing::startRole;

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(WindowsProcessHandle, AChildIsAliveListedAndNamedUntilItIsEndedWithCodeOne) {
  ASSERT_TRUE(app::daemon::testing::roleOnLoad);
  const auto child = startRole("wait");
  const auto handle = ProcessHandle::of(child->pid());
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->isAlive());
  const auto pids = ProcessHandle::allPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child->pid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<int64_t>(GetCurrentProcessId())), pids.end());
  ASSERT_TRUE(handle->executablePath().has_value());
  EXPECT_EQ(lowered(*handle->executablePath()), lowered(app::daemon::testing::thisProgram()));
  EXPECT_EQ(handle->statFields(), std::nullopt);

  EXPECT_TRUE(handle->requestTermination(false));
  EXPECT_TRUE(handle->awaitExit(std::chrono::seconds(30)));
  EXPECT_EQ(rt::RunBlocking([&]() -> rt::Task<int32_t> { co_return co_await child->awaitExit(); }), 1);
  EXPECT_FALSE(handle->isAlive());
  EXPECT_EQ(ProcessHandle::of(child->pid()), std::nullopt);
}

TEST(WindowsProcessHandle, TheWaitOfAStillRunningProcessEndsAtItsLimit) {
  const auto child = startRole("wait");
  const auto handle = ProcessHandle::of(child->pid());
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->awaitExit(std::chrono::milliseconds(0)));
  EXPECT_TRUE(handle->requestTermination(true));
  EXPECT_TRUE(handle->awaitExit(std::chrono::seconds(30)));
}

TEST(WindowsProcessHandle, AChildStartedNowIsYoungerThanThisProgram) {
  const auto self = ProcessHandle::of(static_cast<int64_t>(GetCurrentProcessId()));
  ASSERT_TRUE(self.has_value());
  const auto child = startRole("wait");
  const auto handle = ProcessHandle::of(child->pid());
  ASSERT_TRUE(handle.has_value());
  const auto childAge = handle->age();
  const auto ownAge = self->age();
  ASSERT_TRUE(childAge.has_value());
  ASSERT_TRUE(ownAge.has_value());
  EXPECT_GE(*childAge, std::chrono::nanoseconds(0));
  EXPECT_LE(*childAge, *ownAge);
  EXPECT_LT(*ownAge, std::chrono::hours(1));
  EXPECT_TRUE(handle->requestTermination(true));
  EXPECT_TRUE(handle->awaitExit(std::chrono::seconds(30)));
}

// Wine hands out a freed id again only after hundreds of others, so the earlier process is stood for by
// the record of an earlier creation time under the live process's id.
TEST(WindowsProcessHandle, AnIdNowHeldByAnotherProcessIsNotTheRecordedProcessAlive) {
  const auto child = startRole("wait");
  const auto live = ProcessHandle::of(child->pid());
  ASSERT_TRUE(live.has_value());
  const ProcessHandle recorded = ProcessHandleRecord::earlier(*live, 10'000'000);
  EXPECT_TRUE(live->isAlive());
  EXPECT_FALSE(recorded.isAlive());
  EXPECT_TRUE(recorded.awaitExit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(recorded.requestTermination(true));
  EXPECT_TRUE(live->isAlive()) << "the newcomer on the id was left alone";
  EXPECT_TRUE(live->requestTermination(true));
  EXPECT_TRUE(live->awaitExit(std::chrono::seconds(30)));
}

TEST(WindowsProcessHandle, IdsThatNameNoProcessHaveNoHandle) {
  for (const int64_t pid : {int64_t{0}, int64_t{-4}, int64_t{4294967297}, int64_t{0x7ffffff0}}) {
    EXPECT_EQ(ProcessHandle::of(pid), std::nullopt) << pid;
  }
}

}  // namespace
}  // namespace app::daemon::runtime
