#pragma once
// What process_wrapper.cpp shares with windows_start.cpp, the Windows starts kept apart so that a
// Windows program links them with only the platform calls and the logger.

#include "applib/logger/logger.h"

#include <memory>

namespace app::daemon::launcher::detail {

// Raises IllegalArgumentException "Failed requirement." while the process runs.
void requireExited(bool exited);
// The "elevation" logger of the daemon child's start.
const std::shared_ptr<app::logger::TaggedLogger>& startLog();

}  // namespace app::daemon::launcher::detail
