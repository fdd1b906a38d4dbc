#pragma once

#include "applib/logger/logger.h"

#include <memory>

namespace app::daemon::applications::larkspur {

// The log of the IDE's processes and of their clean-up.
inline const std::shared_ptr<app::logger::TaggedLogger>& ideLog() {
  static const auto logger = app::logger::taggedLogger("LarkspurIde");
  return logger;
}

}  // namespace app::daemon::applications::larkspur
