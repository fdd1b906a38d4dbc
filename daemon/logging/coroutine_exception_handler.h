#pragma once
// The daemon's handler of failures that escape its tasks with nobody awaiting them: logged at ERROR
// under "coroutine-exception-handler", wrapped in a LoggedError that names the task (a text safe to
// report); the process goes on.

#include "kernel/runtime/job.h"

#include <exception>
#include <memory>
#include <string>

namespace app::daemon::logging {

struct DefaultCoroutineExceptionHandler {
  // The context element for the daemon's root task.
  static std::shared_ptr<quill::runtime::ExceptionHandler> create();
  // "Unhandled exception in coroutine 'name'", or without the name for a task that has none.
  static void handleException(const std::string& taskName, std::exception_ptr failure);
};

}  // namespace app::daemon::logging
