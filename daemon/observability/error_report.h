#pragma once
// What one error report carries: the captured failure with every message rewritten for the reporting
// mode, and whether the rewriting changed any of them.

#include "applib/observability/exception_data.h"

#include <string_view>

namespace app::daemon::observability::corvane {

using app::observability::corvane::ExceptionData;

// How much of a failure's text may leave the machine.
enum class Reporting {
  OFF,         // nothing is sent
  STACKTRACE,  // type names and frames; messages not marked safe are emptied
  SANITIZED,   // type names, frames and messages; messages not marked safe are sanitized
};
std::string_view reportingName(Reporting reporting);  // "OFF", "STACKTRACE", "SANITIZED"

struct ErrorReport {
  ExceptionData exception;  // every record of its cause chain marked sanitized
  bool redacted = false;    // some message of the chain was changed
  bool operator==(const ErrorReport&) const = default;
};

struct ErrorReportFuncs {
  // Rewrites the record and its causes for `reporting`; fails with IllegalStateException for OFF, under
  // which no report is ever made.
  static ErrorReport toErrorReport(const ExceptionData& data, Reporting reporting);
};

}  // namespace app::daemon::observability::corvane
