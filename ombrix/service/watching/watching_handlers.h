#pragma once
// AddWatchRoots, Unwatch and WatchChanges over the process's watch controller. The change stream
// carries one message per path of each create, modify and remove event, and an error message
// when events were lost (a kernel queue overflow, or a client too slow for the ring): the client
// must then read the watched trees again.

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"

namespace ombrix::service::watching {

inline constexpr std::string_view kOverflowText = "Change events were lost (the kernel's queue overflowed); rescan the watched roots";

class WatchingHandlers {
 public:
  protocol::UnaryResult<protocol::WatchResult> add_watch_roots(transport::Request<protocol::WatchRequest> request);
  protocol::UnaryResult<protocol::UnwatchResult> unwatch(transport::Request<protocol::UnwatchRequest> request);
  protocol::StreamResult<protocol::WatchEvent> watch_changes(transport::Request<protocol::Empty> request);
};

}  // namespace ombrix::service::watching
