#include "daemon/endpoints/ssh/command_records.h"

#include "daemon/os/platform/windows_process_wait.h"

namespace app::daemon::endpoints::ssh {

namespace rt = quill::runtime;
using app::daemon::os::platform::WindowsProcessWait;

std::shared_ptr<ProcessHandle> ProcessHandle::of(int64_t pid) {
  const auto process = app::daemon::runtime::ProcessHandle::of(pid);
  if (!process) return nullptr;
  return std::shared_ptr<ProcessHandle>(new ProcessHandle(*process));
}

ProcessHandle::~ProcessHandle() = default;

// The runtime handle's zero wait compares the creation time: a later process given the same id reads
// as ended.
bool ProcessHandle::isAlive() const { return !process_.awaitExit(std::chrono::milliseconds(0)); }

void ProcessHandle::terminate(bool force) const { process_.requestTermination(force); }

rt::Task<void> ProcessHandle::onExit() const {
  if (!isAlive()) co_return;
  // The system's wait on the process's handle; false means there was no live process left to wait for.
  co_await WindowsProcessWait::awaitExit(app::daemon::os::platform::nativeProcessWaitApi(), pid());
}

}  // namespace app::daemon::endpoints::ssh
