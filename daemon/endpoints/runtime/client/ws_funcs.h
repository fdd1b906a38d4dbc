#pragma once
// The daemon's WebSocket client runner: one attempt of one connection, typed channels for its life.

#include <exception>

namespace app::daemon::endpoints::runtime::client {

struct WsFuncs {
  // Whether a failed call is worth another attempt: a connection error anywhere in the causes, a
  // close with 1001, 1006, 1012 or 1013, or the "Ping timeout" input/output error.
  static bool isRetryableWebSocketFailure(const std::exception_ptr& failure);
};

}  // namespace app::daemon::endpoints::runtime::client
