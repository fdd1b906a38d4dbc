#include "daemon/endpoints/runtime/client/ws_funcs.h"

#include "daemon/endpoints/runtime/shared/failures.h"

namespace app::daemon::endpoints::runtime::client {

bool WsFuncs::isRetryableWebSocketFailure(const std::exception_ptr& failure) {
  if (shared::IsConnectionError(failure)) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const shared::IncomingChannelClosed& closed) {
    if (closed.reason()) {
      const auto code = closed.reason()->code;
      if (code == 1001 || code == 1006 || code == 1012 || code == 1013) return true;
    }
  } catch (...) {
  }
  try {
    std::rethrow_exception(failure);
  } catch (const shared::IOException& io) {
    return io.message() == std::optional<std::string>("Ping timeout");
  } catch (...) {
  }
  return false;
}

}  // namespace app::daemon::endpoints::runtime::client
