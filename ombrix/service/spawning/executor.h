#pragma once
// The process service's start routine: logs the start and its outcome under a random log id, gives
// a child on a pseudo-terminal TERM=xterm when its environment has no TERM, and spawns with the
// child's signal state reset.

#include <boost/asio/awaitable.hpp>

#include "ombrix/service/spawning/spawn.h"

namespace ombrix::service::spawning {

// Throws SpawnError.
boost::asio::awaitable<SpawnedChild> StartProcess(Command command, StdioMode stdio);

}  // namespace ombrix::service::spawning
