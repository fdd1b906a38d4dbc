#pragma once
// The lock on Windows: a named mutex in the machine-wide "Global\" namespace, taken without waiting.
// The kernel32 calls sit behind MutexApi; the real binding is built on Windows only.

#include "daemon/core/lock/lock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::lock {

using MutexHandleValue = uintptr_t;  // 0 is no handle

class MutexApi {
 public:
  static constexpr uint32_t WAIT_OBJECT_0 = 0;
  static constexpr uint32_t WAIT_ABANDONED = 0x80;
  static constexpr uint32_t WAIT_TIMEOUT = 0x102;
  static constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
  static constexpr uint32_t ERROR_ALREADY_EXISTS = 183;

  virtual ~MutexApi() = default;
  // CreateMutexW(no security attributes, not owned, the name in UTF-16); 0 on failure.
  virtual MutexHandleValue createMutex(const std::string& utf8Name) = 0;
  virtual uint32_t getLastError() = 0;
  virtual uint32_t waitForSingleObject(MutexHandleValue handle, uint32_t milliseconds) = 0;
  virtual bool releaseMutex(MutexHandleValue handle) = 0;
  virtual bool closeHandle(MutexHandleValue handle) = 0;
};

// kernel32 itself; UnsupportedOperationException elsewhere.
std::shared_ptr<MutexApi> nativeMutexApi();

// The open handle of a named mutex; closing it closes the handle.
class MutexHandle {
 public:
  MutexHandle(std::shared_ptr<MutexApi> api, std::string name, MutexHandleValue handle)
      : api_(std::move(api)), name_(std::move(name)), handle_(handle) {}
  // Ownership without waiting, or none when another owner holds it.
  std::optional<MutexHandleValue> acquire();
  void close();
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<MutexApi> api_;
  std::string name_;
  MutexHandleValue handle_;
};

struct WinApiMutexLockFuncs {
  static constexpr const char* NAME_PREFIX = "Global\\";
  static MutexHandle getOrCreateMutex(const std::shared_ptr<MutexApi>& api, const std::string& name);
  // Closing the answer releases the mutex, then closes its handle; both on the thread that took it.
  static std::unique_ptr<HeldLock> tryLockWindowsMutex(const std::shared_ptr<MutexApi>& api, const std::string& name);
};

}  // namespace app::daemon::lock
