// The file service in process with a clock of the test's own: an opened file that no call used for
// the idle time-out is closed (its descriptor too), one in use stays open.

#include <dirent.h>
#include <gtest/gtest.h>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/files/file_service.h"
#include "runtime_fixture.h"

namespace {

using namespace ombrix::service::files;
using namespace std::chrono_literals;
using testing_support::Runtime;
using testing_support::TempDir;

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

TEST(IdleFiles, AFileNoCallUsedIsClosedAfterTheTimeOut) {
  // The opened-file calls make their system calls on the agent runtime's blocking pool.
  ombrix::lifecycle::AgentRuntime agent(1);
  Runtime runtime;
  TempDir dir;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  FileServiceOptions options;
  options.clock = [now] { return *now; };
  options.idle_timeout = 30min;
  auto service = FileService::Create(options);
  auto open = [&](const std::string& name) {
    auto outcome = runtime.Start(service->OpenFile(dir / name, WriteOptions{true, false, false, CreationPolicy::kAllowCreate, false})).get();
    return std::get<OpenResult>(outcome).file.id;
  };
  auto before = OpenDescriptors();
  auto idle = open("idle");
  auto busy = open("busy");
  EXPECT_EQ(OpenDescriptors(), before + 2);

  *now += 20min;
  runtime.Start(service->ReadFile(busy, 1, std::nullopt)).get();
  EXPECT_TRUE(service->CloseIdleFiles().empty());
  *now += 15min;
  EXPECT_EQ(service->CloseIdleFiles(), std::vector<OpenedFileId>{idle});
  EXPECT_EQ(OpenDescriptors(), before + 1);
  auto gone = runtime.Start(service->ReadFile(idle, 1, std::nullopt)).get();
  EXPECT_EQ(std::get<FsFailure>(gone).kind, FsKind::kUnknownFile);
  EXPECT_TRUE(std::holds_alternative<ReadResult>(runtime.Start(service->ReadFile(busy, 1, std::nullopt)).get()));
  EXPECT_EQ(service->table().open_count(), 1u);
}

}  // namespace
