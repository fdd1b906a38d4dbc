#include "daemon/endpoints/remdev/ws_sockets.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;

RemDevSessionSockets::RemDevSessionSockets(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.stoppedBackendGrace) {
    parts_.stoppedBackendGrace = []() -> rt::Task<void> { co_await rt::Delay(kStoppedBackendGrace); };
  }
}

}  // namespace app::daemon::endpoints::remDev::server
