#pragma once
// The session methods with which a client steers its tracked streams (AcknowledgeStream,
// CloseClientStream) and the diagnostic echo Test.

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/caching/stream_tracker.h"

namespace ombrix::service::handlers {

class SessionHandlers {
 public:
  explicit SessionHandlers(std::shared_ptr<caching::StreamTracker> tracker) : tracker_(std::move(tracker)) {}

  protocol::UnaryResult<protocol::AcknowledgeStreamResponse> acknowledge_stream(
      transport::Request<protocol::AcknowledgeStreamRequest> request);
  protocol::UnaryResult<protocol::Nothing> close_client_stream(
      transport::Request<protocol::CloseClientStreamRequest> request);
  // Echoes request_data after delay_ms, with the wall-clock time at which the body started.
  protocol::UnaryResult<protocol::TestResponse> test(transport::Request<protocol::TestRequest> request);

 private:
  std::shared_ptr<caching::StreamTracker> tracker_;
};

}  // namespace ombrix::service::handlers
