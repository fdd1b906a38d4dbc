/*
 * Rewrites a captured failure for the reporting mode by recursing down its cause chain and
 * rebuilding it from the innermost record outward as new copies, leaving the captured records
 * untouched.
 */
#include "daemon/observability/error_report.h"

#include "daemon/logging/sanitize_message.h"
#include "kernel/base/errors.h"

#include <memory>
#include <optional>

namespace app::daemon::observability::corvane {

std::string_view reportingName(Reporting reporting) {
  switch (reporting) {
    case Reporting::OFF:
      return "OFF";
    case Reporting::STACKTRACE:
      return "STACKTRACE";
    case Reporting::SANITIZED:
      return "SANITIZED";
  }
  return "OFF";
}

namespace {

std::string messageFor(const ExceptionData& data, Reporting reporting) {
  if (reporting == Reporting::OFF)
    throw quill::util::IllegalStateException("The daemon adds no appender under " + std::string(reportingName(reporting)) +
                                             " reporting");
  // Checked before the mode, so a message already marked sanitized is kept word for word even
  // under STACKTRACE, which empties the others.
  if (data.sanitized()) return data.message();
  if (reporting == Reporting::STACKTRACE) return "";
  return app::daemon::logging::SanitizeMessageFuncs::sanitizeMessage(data.message());
}

}  // namespace

ErrorReport ErrorReportFuncs::toErrorReport(const ExceptionData& data, Reporting reporting) {
  std::string message = messageFor(data, reporting);
  std::optional<ErrorReport> cause;
  if (data.cause()) cause = toErrorReport(*data.cause(), reporting);
  // Has to be worked out before the message is moved into the copy below.
  const bool changed = message != data.message();
  std::shared_ptr<const ExceptionData> causeData;
  if (cause) causeData = std::make_shared<const ExceptionData>(cause->exception);
  ExceptionData exception = data.copy({.message = std::move(message), .sanitized = true, .cause = std::move(causeData)});
  // A change travels outward: if only the innermost of three messages was altered, all three
  // reports count as redacted, and so does the one returned.
  return ErrorReport{std::move(exception), changed || (cause && cause->redacted)};
}

}  // namespace app::daemon::observability::corvane
