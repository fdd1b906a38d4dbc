#pragma once
// The body of `grpc-server`: choose the transport (an address means TCP, otherwise the one-byte
// exchange), then serve the agent's service on it until the agent shuts down.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ombrix/transport/connection_manager.h"
#include "ombrix/transport/http2_server.h"
#include "ombrix/transport/shutdown.h"
#include "ombrix/transport/special_channel.h"
#include "ombrix/transport/tcp_server.h"

namespace ombrix::transport {

struct ServeOptions {
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;  // only with an address
  bool no_shutdown_on_disconnect = false;
  bool use_tls = false;
  bool json_output = false;
  int in = 0;   // standard input
  int out = 1;  // standard output
};

// Where payloads beside the gRPC traffic go: the special channel under `grpc-server` (frames move
// only on the vsock transport), the binary side channel of the multi-transport server.
using BinaryChannel = std::variant<std::shared_ptr<SpecialChannel>, ConnectionManager>;

// What the service is built from once the transport is known.
struct ServingContext {
  std::string transport;  // "stdio", "vsock", "tcp", or "multi" for the multi-transport server
  ShutdownSignal shutdown;
  std::shared_ptr<ConnectionTally> tally;
  BinaryChannel binary_channel;
};

using ServiceFactory = std::function<CallHandler(const ServingContext&)>;

enum class ServeOutcome {
  kServed,        // a transport ran; the caller's clean-up follows
  kNotStarted,    // a failure was logged before any transport ran; no clean-up
};

// Must run on a multi-thread executor (not a strand): connections get strands of their own.
boost::asio::awaitable<ServeOutcome> ServeTransport(ServeOptions options, ServiceFactory make_service,
                                                    ShutdownSignal shutdown);

// Marks the agent as shutting down on SIGTERM; runs detached.
void WatchSigterm(const boost::asio::any_io_executor& executor, ShutdownSignal shutdown);

}  // namespace ombrix::transport
