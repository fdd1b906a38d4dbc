// kernel32's process calls and system thread-pool waits for the exit wait; built on Windows only.
#include "daemon/os/platform/windows_process_api.h"

#include <windows.h>

#include "applib/os/platform/windows_calls.h"
#include "daemon/os/platform/windows_handles.h"

#include <map>
#include <memory>
#include <mutex>

namespace app::daemon::os::platform {

namespace {

using namespace app::os::windows_calls;

class Kernel32ProcessWait final : public ProcessWaitApi {
 public:
  Handle openProcess(uint32_t access, uint32_t processId) override {
    return portable(keepingLastError(OpenProcess(access, FALSE, processId)));
  }
  bool getExitCodeProcess(Handle process, uint32_t* code) override {
    DWORD exitCode = 0;
    const bool ok = keepingLastError(GetExitCodeProcess(native(process), &exitCode) != 0);
    *code = exitCode;
    return ok;
  }
  Handle registerWait(Handle process, std::function<void()> signalled) override {
    // The callback's address stays put while the map owns it; it may run before the map has it.
    auto callback = std::make_unique<std::function<void()>>(std::move(signalled));
    HANDLE wait = nullptr;
    if (!keepingLastError(RegisterWaitForSingleObject(&wait, native(process), &onSignalled, callback.get(), INFINITE,
                                                      WT_EXECUTEONLYONCE) != 0)) {
      return 0;
    }
    std::lock_guard lock(mutex_);
    callbacks_.emplace(portable(wait), std::move(callback));
    return portable(wait);
  }
  void unregisterWait(Handle wait) override {
    UnregisterWaitEx(native(wait), INVALID_HANDLE_VALUE);
    std::lock_guard lock(mutex_);
    callbacks_.erase(wait);
  }
  void closeHandle(Handle handle) override { CloseHandle(native(handle)); }
  uint32_t lastError() override { return lastCallError; }

 private:
  static VOID CALLBACK onSignalled(PVOID context, BOOLEAN) { (*static_cast<std::function<void()>*>(context))(); }

  std::mutex mutex_;
  std::map<Handle, std::unique_ptr<std::function<void()>>> callbacks_;
};

}  // namespace

std::shared_ptr<ProcessWaitApi> nativeProcessWaitApi() {
  static const auto api = std::make_shared<Kernel32ProcessWait>();
  return api;
}

}  // namespace app::daemon::os::platform
