#pragma once
// Remote port forwarding: the agent listens on the TCP address the client names and hands every accepted
// connection to the client over one call, each under a 32-bit connection number.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <variant>

#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/tunnels/tcp_tunnel.h"

namespace ombrix::service::tunnels {

inline constexpr std::string_view kRemoteTarget = "ombrix_service::tcp::remote_forwarding";

// Towards the client: a new connection, or what a connection's reading loop produced.
struct NewConnection {};
struct LabeledRequest {
  std::uint32_t connection_id = 0;
  std::variant<NewConnection, TunnelOutput> request;
};
// From the client, for one connection.
struct LabeledCommand {
  std::uint32_t connection_id = 0;
  TunnelInput command;
};
using RequestQueue = lifecycle::BoundedQueue<LabeledRequest>;
using CommandQueue = lifecycle::BoundedQueue<LabeledCommand>;

// Stops the listener when fired or released.
class StopSignal {
 public:
  explicit StopSignal(std::shared_ptr<lifecycle::Event> event) : event_(std::move(event)) {}
  StopSignal(StopSignal&&) = default;
  StopSignal& operator=(StopSignal&&) = default;
  ~StopSignal() { Fire(); }
  void Fire() {
    if (event_) std::exchange(event_, nullptr)->Set();
  }

 private:
  std::shared_ptr<lifecycle::Event> event_;
};

struct RemoteServer {
  Tcp::endpoint bound;
  std::shared_ptr<RequestQueue::Receiver> requests;
  std::shared_ptr<CommandQueue::Sender> commands;
  StopSignal stop;
};

// Resolves and binds the address as named (every interface too, when the client asks for it),
// then starts the accept loop with its write dispatcher.
boost::asio::awaitable<std::variant<RemoteServer, ForwardingError>> StartRemoteServer(ForwardingAddress address);

// "LabeledConnectionResponse { connection_id: 3, response: Data([1, 2]) }"
std::string CommandText(const LabeledCommand& command);
// "LabeledConnectionRequest { connection_id: 7, request: InitiateNewConnection }", or with the
// request ReadData(Data("..")), ReadData(Stop) or ReadData(Error(ConnectionReset | Other("..")))
std::string RequestText(const LabeledRequest& request);
// The text of a connection's failure: "connection reset", or the failure's own text.
std::string ExchangeErrorText(const protocol::TcpExchangeError& error);

}  // namespace ombrix::service::tunnels
