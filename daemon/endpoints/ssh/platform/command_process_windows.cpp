#include "daemon/endpoints/ssh/command_records.h"

#include "daemon/os/platform/windows_process_wait.h"
#include "kernel/base/errors.h"

#include <climits>

namespace app::daemon::endpoints::ssh {

namespace rt = quill::runtime;
using app::daemon::os::platform::ProcessWaitApi;
using app::daemon::os::platform::WindowsProcessWait;

std::shared_ptr<ProcessHandle> ProcessHandle::of(int64_t pid) { return of(pid, app::daemon::os::platform::nativeProcessWaitApi()); }

std::shared_ptr<ProcessHandle> ProcessHandle::of(int64_t pid, std::shared_ptr<ProcessWaitApi> calls) {
  if (pid <= 0 || pid > INT32_MAX) return nullptr;
  // Opened first and held: the id stays this process's while the runtime's handle reads its creation
  // time, and for as long as this handle lives.
  const uintptr_t held = calls->openProcess(ProcessWaitApi::kSynchronize | ProcessWaitApi::kProcessQueryLimitedInformation,
                                            static_cast<uint32_t>(pid));
  if (!held && calls->lastError() != ProcessWaitApi::kErrorAccessDenied) return nullptr;
  const auto process = app::daemon::runtime::ProcessHandle::of(pid);
  if (!process) {
    if (held) calls->closeHandle(held);
    return nullptr;
  }
  return std::shared_ptr<ProcessHandle>(new ProcessHandle(*process, held, std::move(calls)));
}

ProcessHandle::~ProcessHandle() {
  if (held_) calls_->closeHandle(held_);
}

// The runtime handle's zero wait compares the creation time: a later process given the same id reads
// as ended.
bool ProcessHandle::isAlive() const { return !process_.awaitExit(std::chrono::milliseconds(0)); }

void ProcessHandle::terminate(bool force) const { process_.requestTermination(force); }

rt::Task<void> ProcessHandle::onExit() const {
  if (!isAlive()) co_return;
  // A wait that cannot be made tells nothing of the process: it may well still run.
  bool watched = false;
  if (held_) watched = co_await WindowsProcessWait::awaitSignalled(calls_, held_);
  if (!watched) throw quill::util::IOException("Cannot watch process " + std::to_string(pid()));
}

}  // namespace app::daemon::endpoints::ssh
