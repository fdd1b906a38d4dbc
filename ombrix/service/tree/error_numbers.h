#pragma once
// The error number by which the tree operations classify a failed call: the errno itself on Linux;
// on Windows the errno of the same meaning for the Win32 codes that the operations name (file, path,
// network path or name not found; access denied, sharing or lock violation; invalid drive or not a
// directory; name too long; already exists; directory not empty), and none for any other code, which
// every operation answers as Other with the failure's own text.

#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::tree {

// 0 for a failure without a known number.
int ErrorNumberOf(const files::IoFailure& cause);

}  // namespace ombrix::service::tree
