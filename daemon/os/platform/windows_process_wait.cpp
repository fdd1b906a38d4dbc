#include "daemon/os/platform/windows_process_wait.h"

#include "kernel/runtime/runtime.h"

#include <climits>

namespace app::daemon::os::platform {

namespace rt = quill::runtime;

namespace {

bool stillActive(ProcessWaitApi& api, Handle process) {
  uint32_t code = 0;
  return api.getExitCodeProcess(process, &code) && code == ProcessWaitApi::kStillActive;
}

}  // namespace

rt::Task<bool> WindowsProcessWait::awaitExit(std::shared_ptr<ProcessWaitApi> api, int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) co_return false;
  const auto id = static_cast<uint32_t>(pid);
  ScopedHandle live(*api, api->openProcess(ProcessWaitApi::kProcessQueryLimitedInformation | ProcessWaitApi::kProcessDupHandle, id));
  if (!live || !stillActive(*api, live.get())) co_return false;
  ScopedHandle waitable(*api, api->openProcess(ProcessWaitApi::kSynchronize | ProcessWaitApi::kProcessQueryLimitedInformation, id));
  live.reset();
  if (!waitable) co_return false;
  if (!stillActive(*api, waitable.get())) co_return true;
  co_return co_await awaitSignalled(api, waitable.get());
}

rt::Task<bool> WindowsProcessWait::awaitSignalled(std::shared_ptr<ProcessWaitApi> api, Handle process) {
  const rt::CompletableDeferred<void> signalled;
  auto complete = [signalled] { signalled.Complete(); };
  const Handle wait = api->registerWait(process, complete);
  if (!wait) co_return false;
  std::exception_ptr cancelled;
  try {
    co_await signalled.Await();
  } catch (...) {
    // A cancellation too: kept, and rethrown once the registered wait is gone, whatever ended the await.
    cancelled = std::current_exception();
  }
  api->unregisterWait(wait);
  if (cancelled) std::rethrow_exception(cancelled);
  co_return true;
}

}  // namespace app::daemon::os::platform
