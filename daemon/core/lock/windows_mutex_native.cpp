// kernel32's named mutexes for the Windows lock; built on Windows only.
#include "daemon/core/lock/windows_mutex_lock.h"

#include <windows.h>

#include <string>

namespace app::daemon::lock {

namespace {

std::wstring wide(const std::string& utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

// Each call keeps the thread's last error of its own system call, before anything else can change it.
thread_local DWORD lastError = 0;

template <class R>
R keepingLastError(R result) {
  lastError = GetLastError();
  return result;
}

class Kernel32Mutexes final : public MutexApi {
 public:
  MutexHandleValue createMutex(const std::string& utf8Name) override {
    const std::wstring name = wide(utf8Name);
    return keepingLastError(reinterpret_cast<MutexHandleValue>(CreateMutexW(nullptr, FALSE, name.c_str())));
  }
  uint32_t getLastError() override { return lastError; }
  uint32_t waitForSingleObject(MutexHandleValue handle, uint32_t milliseconds) override {
    return keepingLastError(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), milliseconds));
  }
  bool releaseMutex(MutexHandleValue handle) override { return keepingLastError(ReleaseMutex(reinterpret_cast<HANDLE>(handle)) != 0); }
  bool closeHandle(MutexHandleValue handle) override { return keepingLastError(CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0); }
};

}  // namespace

std::shared_ptr<MutexApi> nativeMutexApi() { return std::make_shared<Kernel32Mutexes>(); }

}  // namespace app::daemon::lock
