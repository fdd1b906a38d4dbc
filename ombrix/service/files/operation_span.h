#pragma once
// The frame of a file-system operation: a DEBUG span "ombrix::-fs::<operation>" with the recorded
// arguments, entered on every resumption of the body; the body reports its outcome inside it, as the
// TRACE event `return` or the DEBUG event `error` (no WARN or ERROR for an operation's failure).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/service/caching/request_scope.h"

namespace ombrix::service::files {

inline constexpr std::string_view kFsTarget = "ombrix_service::fs";

// Whether the span of an operation is written: its name puts it in the fs category, whose level a
// client sets; its target alone would leave it to the global level.
inline bool FsSpanEnabled(std::string_view operation) {
  return logging::Enabled(logging::Level::Debug, "ombrix::-fs::" + std::string(operation)) ||
         logging::Enabled(logging::Level::Debug, kFsTarget);
}

// The DEBUG span "ombrix::-fs::<operation>" when it is written.
inline std::optional<logging::Span> FsSpanIfEnabled(std::string_view operation, std::vector<logging::Field> fields) {
  return logging::CategorySpanIfEnabled(logging::Level::Debug, "ombrix::-fs::" + std::string(operation), kFsTarget,
                                        std::move(fields));
}

template <class T>
boost::asio::awaitable<T> InFsSpan(std::string_view operation, std::vector<logging::Field> fields,
                                   boost::asio::awaitable<T> body) {
  co_return std::move(*co_await lifecycle::InSpan(FsSpanIfEnabled(operation, std::move(fields)),
                                                  caching::Optionally(std::move(body))));
}

// The `return` event; `debug_form` is only made when the event is written.
template <class Form>
void ReportReturn(Form debug_form) {
  if (logging::Enabled(logging::Level::Trace, kFsTarget))
    logging::Emit(logging::Level::Trace, kFsTarget, "", {logging::Raw("return", debug_form())});
}

// The `error` event with the failure record's text form.
inline void ReportError(std::string record_form) {
  OMBRIX_DEBUG(kFsTarget, "", {logging::Raw("error", std::move(record_form))});
}

}  // namespace ombrix::service::files
