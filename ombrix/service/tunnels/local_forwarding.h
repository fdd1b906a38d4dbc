#pragma once
// Local port forwarding: one TCP connection from the agent's machine to the client's target, relayed
// through one call.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <variant>

#include "ombrix/service/tunnels/tcp_tunnel.h"

namespace ombrix::service::tunnels {

struct LocalTunnel {
  Tcp::endpoint local;  // the agent's end of the new connection
  std::shared_ptr<OutputQueue::Receiver> output;
  std::shared_ptr<InputQueue::Sender> input;
};

// Resolves the target, connects within the address's time-out (the resolution is not bounded by it)
// and starts the connection's two copy loops.
boost::asio::awaitable<std::variant<LocalTunnel, ForwardingError>> OpenLocalTunnel(ForwardingAddress address);

}  // namespace ombrix::service::tunnels
