#pragma once
// The methods of TCP forwarding and local-socket listening: ForwardLocalPort, ForwardRemotePort and
// ListenOnUnixSocket. Each checks the client's first message, asks the tunnel services for the
// connection or listener, answers first with the outcome and then relays through two pump tasks.

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/tunnels/unix_sockets.h"

namespace ombrix::service::tunnels {

class TunnelHandlers {
 public:
  explicit TunnelHandlers(std::shared_ptr<UnixSocketRegistry> unix_sockets) : unix_sockets_(std::move(unix_sockets)) {}

  protocol::StreamResult<protocol::ClientResponse> forward_local_port(protocol::RequestStream<protocol::ClientRequest> request);
  protocol::StreamResult<protocol::ServerResponse> forward_remote_port(protocol::RequestStream<protocol::ServerRequest> request);
  protocol::StreamResult<protocol::ListenOnUnixSocketOut> listen_on_unix_socket(
      protocol::RequestStream<protocol::ListenOnUnixSocketIn> request);

 private:
  std::shared_ptr<UnixSocketRegistry> unix_sockets_;
};

// "None", "Some(Stop(()))", "Some(DataChunk([1, 2]))": the first-message rendering of a ClientRequest.
std::string FirstMessageText(const protocol::ClientRequest::Msg& msg);

}  // namespace ombrix::service::tunnels
