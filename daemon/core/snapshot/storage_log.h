#pragma once
// The logger of the snapshot's reading, writing and restoring.

#include "applib/logger/logger.h"

#include <memory>

namespace app::daemon::tendril {

inline const std::shared_ptr<app::logger::TaggedLogger>& storageLog() {
  static const auto log = app::logger::taggedLogger("storage");
  return log;
}

}  // namespace app::daemon::tendril
