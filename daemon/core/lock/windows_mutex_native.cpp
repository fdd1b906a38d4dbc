// kernel32's named mutexes for the Windows lock; built on Windows only. Each call keeps the thread's
// last error of its own system call.
#include "daemon/core/lock/windows_mutex_lock.h"

#include <windows.h>

#include "applib/os/platform/windows_calls.h"

#include <string>

namespace app::daemon::lock {

namespace {

using namespace app::os::windows_calls;

class Kernel32Mutexes final : public MutexApi {
 public:
  MutexHandleValue createMutex(const std::string& utf8Name) override {
    const std::wstring name = wide(utf8Name);
    return keepingLastError(reinterpret_cast<MutexHandleValue>(CreateMutexW(nullptr, FALSE, name.c_str())));
  }
  uint32_t getLastError() override { return lastCallError; }
  uint32_t waitForSingleObject(MutexHandleValue handle, uint32_t milliseconds) override {
    return keepingLastError(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), milliseconds));
  }
  bool releaseMutex(MutexHandleValue handle) override { return keepingLastError(ReleaseMutex(reinterpret_cast<HANDLE>(handle)) != 0); }
  bool closeHandle(MutexHandleValue handle) override { return keepingLastError(CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0); }
};

}  // namespace

std::shared_ptr<MutexApi> nativeMutexApi() { return std::make_shared<Kernel32Mutexes>(); }

}  // namespace app::daemon::lock
