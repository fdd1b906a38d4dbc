#pragma once

#include "applib/logger/logger.h"

#include <memory>

namespace app::daemon::observability::corvane {

// The log of the error reports and of their sending.
inline const std::shared_ptr<app::logger::TaggedLogger>& corvaneLog() {
  static const auto logger = app::logger::taggedLogger("corvane");
  return logger;
}

}  // namespace app::daemon::observability::corvane
