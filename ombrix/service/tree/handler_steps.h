#pragma once
// The steps both units of the tree handlers share (tree_handlers.cpp: listing, paths, walking,
// extraction; tree_changes.cpp: creating, deleting, moving, copying, attributes, temporary entries).
// The handlers are in two units so that neither takes too much memory to compile; both see the
// protocol's names and the answers' helpers through this namespace.

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/answers.h"
#include "ombrix/service/files/operation_span.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/tree/blocking_probe.h"
#include "ombrix/service/tree/error_numbers.h"
#include "ombrix/service/tree/failure_kinds.h"
#include "ombrix/service/tree/tree_operations.h"
#include "ombrix/service/tree/walk.h"

namespace ombrix::service::tree::handler_steps {

namespace asio = boost::asio;
using namespace protocol;
using transport::Status;
using transport::StatusCode;
using files::Answer;
using files::InFsSpan;
using files::Required;

// A blocking call whose task fails (it throws, or the pool drops it) counts as the I/O failure
// "background task failed", which `fallback` turns into the call's own failure value.
template <class Call, class Fallback>
asio::awaitable<std::invoke_result_t<Call>> RunBlockingOr(Call call, Fallback fallback) {
  std::optional<std::invoke_result_t<Call>> result;
  auto task = [call = std::move(call)] {
    BeforeBlockingTask();
    return call();
  };
  try {
    result.emplace(co_await lifecycle::RunBlocking(std::move(task)));
  } catch (const std::exception& error) {
    OMBRIX_DEBUG("ombrix_service::fs::definition", std::string("A blocking task failed: ") + error.what());
  } catch (...) {  // a failure of another type has no text to log
    OMBRIX_DEBUG("ombrix_service::fs::definition", "A blocking task failed");
  }
  if (!result) co_return fallback(IoFailure::Plain("background task failed"));
  co_return std::move(*result);
}

inline constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";

inline void ReturnNothing() {
  files::ReportReturn([] { return std::string("()"); });
}

// The kinds shared by the path queries: permission, existence, a part that is no directory, length.
enum class PathKind { kPermissionDenied, kDoesNotExist, kNotDirectory, kNameTooLong, kOther };
inline PathKind PathKindOf(const IoFailure& cause, bool loop_is_not_directory = true) {
  switch (ErrorNumberOf(cause)) {
    case EPERM:
    case EACCES: return PathKind::kPermissionDenied;
    case ENOENT: return PathKind::kDoesNotExist;
    case ENOTDIR:
    case ELOOP: return loop_is_not_directory ? PathKind::kNotDirectory : PathKind::kOther;
    case ENAMETOOLONG: return PathKind::kNameTooLong;
    default: return PathKind::kOther;
  }
}

inline logging::Field PathField(std::string_view name, const std::string& path) { return logging::Str(name, path); }

}  // namespace ombrix::service::tree::handler_steps
