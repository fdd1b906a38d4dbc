#include "daemon/core/lock/windows_mutex_lock.h"

#include "applib/logger/logger.h"
#include "daemon/os/desktop/desktop.h"
#include "kernel/base/errors.h"

#include <cstdio>

namespace app::daemon::lock {

using app::daemon::os::LastNativeErrorException;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("lock");
  return logger;
}

std::string codeText(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", code);
  return text;
}

LastNativeErrorException nativeFailure(MutexApi& api, const std::string& call, std::optional<std::string> details = std::nullopt) {
  return LastNativeErrorException(static_cast<int32_t>(api.getLastError()), call, std::move(details));
}

// Ownership of a mutex; closing it releases the mutex.
class AcquiredMutexHandle {
 public:
  AcquiredMutexHandle(std::shared_ptr<MutexApi> api, std::string name, MutexHandleValue handle)
      : api_(std::move(api)), name_(std::move(name)), handle_(handle) {}
  void close() {
    log()->debug("'" + name_ + "' Releasing mutex...");
    if (!api_->releaseMutex(handle_)) throw nativeFailure(*api_, "ReleaseMutex");
    log()->info("'" + name_ + "' Mutex released");
  }

 private:
  std::shared_ptr<MutexApi> api_;
  std::string name_;
  MutexHandleValue handle_;
};

class WindowsMutexLock final : public HeldLock {
 public:
  WindowsMutexLock(MutexHandle mutex, AcquiredMutexHandle acquired) : mutex_(std::move(mutex)), acquired_(std::move(acquired)) {}
  ~WindowsMutexLock() override {
    try {
      close();
    } catch (const std::exception& e) {
      log()->error("'" + mutex_.name() + "' Cannot release the lock: " + e.what());
    }
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    try {
      acquired_.close();
    } catch (...) {
      mutex_.close();
      throw;
    }
    mutex_.close();
  }
  const std::string& name() const override { return mutex_.name(); }

 private:
  MutexHandle mutex_;
  AcquiredMutexHandle acquired_;
  bool closed_ = false;
};

}  // namespace

std::optional<MutexHandleValue> MutexHandle::acquire() {
  const uint32_t result = api_->waitForSingleObject(handle_, 0);
  switch (result) {
    case MutexApi::WAIT_OBJECT_0:
      log()->info(codeText(result) + " '" + name_ + "' Mutex was acquired");
      return handle_;
    case MutexApi::WAIT_ABANDONED:
      log()->info(codeText(result) + " '" + name_ + "' Mutex was acquired (was abandoned)");
      return handle_;
    case MutexApi::WAIT_TIMEOUT:
      log()->info(codeText(result) + " '" + name_ + "' Mutex was not acquired (already held)");
      return std::nullopt;
    case MutexApi::WAIT_FAILED:
      throw nativeFailure(*api_, "WaitForSingleObject");
    default:
      throw nativeFailure(*api_, "WaitForSingleObject", "Unexpected return value");
  }
}

void MutexHandle::close() {
  log()->debug("'" + name_ + "' Closing mutex handle...");
  if (!api_->closeHandle(handle_)) throw nativeFailure(*api_, "CloseHandle");
  log()->debug("'" + name_ + "' Mutex handle closed");
}

MutexHandle WinApiMutexLockFuncs::getOrCreateMutex(const std::shared_ptr<MutexApi>& api, const std::string& name) {
  const MutexHandleValue handle = api->createMutex(NAME_PREFIX + name);
  const uint32_t lastError = api->getLastError();
  if (lastError == MutexApi::ERROR_ALREADY_EXISTS) log()->debug("'" + name + "' CreateMutex already existed");
  if (handle == 0) throw LastNativeErrorException(static_cast<int32_t>(lastError), "CreateMutex");
  return MutexHandle(api, name, handle);
}

std::unique_ptr<HeldLock> WinApiMutexLockFuncs::tryLockWindowsMutex(const std::shared_ptr<MutexApi>& api, const std::string& name) {
  MutexHandle mutex = getOrCreateMutex(api, name);
  std::optional<MutexHandleValue> owned;
  try {
    owned = mutex.acquire();
  } catch (...) {
    mutex.close();
    throw;
  }
  if (!owned) {
    mutex.close();
    return nullptr;
  }
  return std::make_unique<WindowsMutexLock>(mutex, AcquiredMutexHandle(api, name, *owned));
}

#if !defined(_WIN32)
std::shared_ptr<MutexApi> nativeMutexApi() { throw quill::util::UnsupportedOperationException("Named mutexes exist on Windows only"); }
#endif

}  // namespace app::daemon::lock
