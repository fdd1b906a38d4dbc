#include "daemon/core/installation/windows_retry.h"

#include "applib/logger/logger.h"
#include "kernel/runtime/scope.h"

#include <chrono>
#include <system_error>

namespace app::daemon::installation {

namespace rt = quill::runtime;

namespace {

const std::shared_ptr<app::logger::Logger>& windowsFsLogger() {
  static const std::shared_ptr<app::logger::Logger> logger = app::logger::taggedLogger("windows-fs");
  return logger;
}

}  // namespace

bool WindowsRetryFuncs::isAccessDenied(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return error.code().category() == std::system_category() && error.code().value() == ERROR_ACCESS_DENIED;
  } catch (...) {
    // not a coroutine: any other failure, a cancellation too, is simply not access denied
    return false;
  }
}

rt::Task<void> WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows(std::string description, std::function<void()> action, app::os::Os os) {
  if (os != app::os::Os::Windows) {
    action();
    co_return;
  }
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      action();
      co_return;
    } catch (...) {
      // the action waits for nothing; what it threw is rethrown below unless access denied
      failure = std::current_exception();
    }
    if (!isAccessDenied(failure) || attempt >= kAttempts) std::rethrow_exception(failure);
    windowsFsLogger()->debug(description + ": attempt " + std::to_string(attempt) + "/" + std::to_string(kAttempts) +
                                 " failed with AccessDeniedException",
                             failure);
    co_await rt::Delay(std::chrono::milliseconds(200 * attempt));
  }
}

}  // namespace app::daemon::installation
