#include "daemon/logging/coroutine_exception_handler.h"

#include "applib/logger/logger.h"

namespace app::daemon::logging {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("coroutine-exception-handler");
  return logger;
}

}  // namespace

std::shared_ptr<quill::runtime::ExceptionHandler> DefaultCoroutineExceptionHandler::create() {
  return std::make_shared<quill::runtime::ExceptionHandler>(
      [](const std::string& taskName, std::exception_ptr failure) { handleException(taskName, std::move(failure)); });
}

void DefaultCoroutineExceptionHandler::handleException(const std::string& taskName, std::exception_ptr failure) {
  std::string message = "Unhandled exception in coroutine";
  if (!taskName.empty()) message += " '" + taskName + "'";
  log()->error(std::make_exception_ptr(app::logger::LoggedError(std::move(message), std::move(failure), true)));
}

}  // namespace app::daemon::logging
