#pragma once
// EnableVirtualSockets and EnableUnixSockets: open the multi-transport server's further gRPC and
// binary listeners once and answer their addresses. Under `grpc-server` there is nothing to open.

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/transport/serve_transport.h"

namespace ombrix::service {

class SocketSetupHandlers {
 public:
  explicit SocketSetupHandlers(transport::BinaryChannel channel) : channel_(std::move(channel)) {}

  // A status 12 under `grpc-server`; a failed bind of the gRPC listener is answered in `error`.
  protocol::UnaryResult<protocol::EnableVirtualSocketsResponse> enable_virtual_sockets(
      transport::Request<protocol::Empty> request);
  // Every outcome is an answer; failures (and `grpc-server`) in `error` with empty paths.
  protocol::UnaryResult<protocol::EnableUnixSocketsResponse> enable_unix_sockets(
      transport::Request<protocol::Empty> request);

 private:
  transport::BinaryChannel channel_;
};

}  // namespace ombrix::service
