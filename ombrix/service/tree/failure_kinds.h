#pragma once
// The failure kinds of the tree operations as their `error` events name them: each operation has its
// own family, which maps some error numbers to named kinds; any other failure is Other with the
// failed call's text.

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::tree {

// The error number of an exceeded disk quota; Windows has none (no error number equals -1).
#ifdef EDQUOT
inline constexpr int kQuotaExceeded = EDQUOT;
#else
inline constexpr int kQuotaExceeded = -1;
#endif

enum class TreeOperation {
  kList,
  kCanonicalize,
  kSameFile,
  kFileStore,
  kChangeAttributes,
  kCreateDirectory,
  kCreateSymbolicLink,
  kDelete,
  kMove,
  kCopy,
  kTemporary,
};

// "DoesNotExist", or "Other(\"Too many open files (os error 24)\")".
std::string KindText(TreeOperation operation, const files::IoFailure& cause);

// The DEBUG `error` event of a failed step, for a kind from the failed call or one a check decided.
void ReportFailure(TreeOperation operation, const files::IoFailure& cause, std::string_view path,
                   std::optional<std::string> message);
void ReportFailure(std::string_view kind, std::string_view path, std::optional<std::string> message);

}  // namespace ombrix::service::tree
