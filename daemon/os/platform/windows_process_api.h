#pragma once
// The kernel32 calls of the exit wait of a process that need not be our child.

#include "daemon/os/platform/windows_token.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace app::daemon::os::platform {

class ProcessWaitApi {
 public:
  static constexpr uint32_t kProcessDupHandle = 0x0040;
  static constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
  static constexpr uint32_t kSynchronize = 0x00100000;
  static constexpr uint32_t kStillActive = 259;
  static constexpr uint32_t kErrorAccessDenied = 5;
  static constexpr uint32_t kErrorInvalidParameter = 87;  // no process has the id

  virtual ~ProcessWaitApi() = default;
  // OpenProcess without inheritance; 0 when it fails, with lastError().
  virtual Handle openProcess(uint32_t access, uint32_t processId) = 0;
  virtual bool getExitCodeProcess(Handle process, uint32_t* code) = 0;
  // RegisterWaitForSingleObject without time-out, executed once: `signalled` runs on a system thread
  // once the process handle is signalled. 0 when the wait cannot be registered.
  virtual Handle registerWait(Handle process, std::function<void()> signalled) = 0;
  // UnregisterWaitEx that returns once a running callback has returned; none runs afterwards.
  virtual void unregisterWait(Handle wait) = 0;
  virtual void closeHandle(Handle handle) = 0;
  virtual uint32_t lastError() = 0;
};

// kernel32's calls; defined on Windows only.
std::shared_ptr<ProcessWaitApi> nativeProcessWaitApi();

}  // namespace app::daemon::os::platform
