#include "ombrix/service/tunnels/remote_forwarding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tunnels/platform/tcp_sockets.h"
#include "ombrix/transport/bytes_text.h"

namespace ombrix::service::tunnels {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Connection number -> the sending end of that connection's command channel. Held by the accept loop
// and the dispatcher; once both have ended, every writing loop still running sees its channel end.
class ConnectionMap {
 public:
  void Insert(std::uint32_t id, std::shared_ptr<InputQueue::Sender> sender) {
    std::shared_ptr<InputQueue::Sender> replaced;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto& slot = entries_[id];
    replaced = std::exchange(slot, std::move(sender));
  }
  std::shared_ptr<InputQueue::Sender> Find(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : found->second;
  }
  bool Remove(std::uint32_t id) {
    std::shared_ptr<InputQueue::Sender> removed;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    removed = std::move(found->second);
    entries_.erase(found);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<InputQueue::Sender>> entries_;
};

std::string InputText(const TunnelInput& input) {
  if (auto* data = std::get_if<protocol::Bytes>(&input)) return "Data(" + ByteList(*data) + ")";
  return std::holds_alternative<CloseOutput>(input) ? "CloseOutput" : "Abort";
}

// The client's commands, in arrival order, to their connections. No lock is held while a command
// waits for room in its connection's channel, so new connections register meanwhile; the commands
// themselves keep the order of the client's stream.
asio::awaitable<void> DispatchWrites(std::shared_ptr<ConnectionMap> map, std::shared_ptr<CommandQueue::Receiver> commands) {
  for (;;) {
    auto next = co_await commands->Receive();
    if (!next) {
      OMBRIX_TRACE(kRemoteTarget, "Stopping dispatching writes");
      co_return;
    }
    auto sender = map->Find(next->connection_id);
    if (!sender) {
      OMBRIX_WARN(kRemoteTarget, "Attempt to write to an unknown connection. Possibly the connection was aborted before: " +
                                     CommandText(*next));
      continue;
    }
    const bool abort = std::holds_alternative<Abort>(next->command);
    TunnelInput command = std::move(next->command);
    const bool sent = co_await sender->Send(std::move(command));
    if (!sent)
      OMBRIX_INFO(kRemoteTarget, "Could not send write command to connection " + std::to_string(next->connection_id) +
                                     ": channel closed");
    if (abort && !map->Remove(next->connection_id))
      OMBRIX_WARN(kRemoteTarget, "Attempt to remove an unknown connection: " + std::to_string(next->connection_id));
  }
}

// Labels what one connection's reading loop produces and passes it towards the client.
asio::awaitable<void> RelayConnectionOutput(std::uint32_t id, ConnectionPtr connection,
                                            std::shared_ptr<RequestQueue::Sender> requests) {
  auto [output_sender, output] = OutputQueue::Create(1);
  StartReading(connection, std::move(output_sender)).Detach();
  const std::string number = std::to_string(id);
  for (;;) {
    OMBRIX_TRACE(kRemoteTarget, "Awaiting data from connection " + number);
    auto item = co_await output->Receive();
    if (!item) {
      OMBRIX_TRACE(kRemoteTarget, "Connection " + number + " is closing");
      co_return;
    }
    OMBRIX_TRACE(kRemoteTarget, "Sending data to connection " + number);
    LabeledRequest labeled{id, std::move(*item)};
    const bool sent = co_await requests->Send(std::move(labeled));
    if (!sent)
      OMBRIX_WARN(kRemoteTarget, "Could not send message to handler for " + number + ": channel closed");
  }
}

asio::awaitable<void> RunRemoteServer(Tcp::acceptor listener, std::shared_ptr<RequestQueue::Sender> requests,
                                      std::shared_ptr<CommandQueue::Receiver> commands,
                                      std::shared_ptr<lifecycle::Event> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto map = std::make_shared<ConnectionMap>();
  lifecycle::Spawn(DispatchWrites(map, std::move(commands)));
  std::uint32_t next_id = 0;
  for (;;) {
    error_code error;
    Tcp::socket socket(listener.get_executor());
    auto outcome = co_await (stop->Wait() || listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, error)));
    if (outcome.index() == 0) co_return;  // the listener closes with this frame
    if (error) {
      OMBRIX_WARN(kRemoteTarget, "Could not accept a connection");
      continue;
    }
    const std::uint32_t id = next_id++;
    OMBRIX_TRACE(kRemoteTarget, "Accepted a new connection: " + std::to_string(id));
    auto connection = std::make_shared<Connection>(std::move(socket));
    auto [input_sender, input] = InputQueue::Create(1);
    map->Insert(id, std::move(input_sender));
    LabeledRequest announcement{id, NewConnection{}};
    const bool sent = co_await requests->Send(std::move(announcement));
    if (!sent)
      OMBRIX_WARN(kRemoteTarget, "Did not manage to send confirmation of server creation: channel closed");
    OMBRIX_TRACE(kRemoteTarget, "Spawning connection handlers for " + std::to_string(id));
    auto relay = lifecycle::SpawnCancellable(lifecycle::InCurrentSpan(connection->strand),
                                             RelayConnectionOutput(id, connection, requests));
    StartWriting(connection, std::move(input), std::move(relay));
  }
}

// Bound synchronously: a TCP bind and listen complete at once (no packet is exchanged), so the
// request's time-out, which a bind that completes at once always meets, has nothing to cut short.
std::variant<Tcp::acceptor, ForwardingError> Listen(const asio::any_io_executor& executor, const Tcp::endpoint& at) {
  Tcp::acceptor acceptor(executor);
  error_code error;
  acceptor.open(at.protocol(), error);
  if (!error) platform::PrepareListener(acceptor, error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(128, error);
  if (error) return ForwardingErrorOf(error);
  return acceptor;
}

}  // namespace

std::string CommandText(const LabeledCommand& command) {
  return "LabeledConnectionResponse { connection_id: " + std::to_string(command.connection_id) +
         ", response: " + InputText(command.command) + " }";
}

std::string RequestText(const LabeledRequest& request) {
  std::string text = "LabeledConnectionRequest { connection_id: " + std::to_string(request.connection_id) + ", request: ";
  if (std::holds_alternative<NewConnection>(request.request)) return text + "InitiateNewConnection }";
  const auto& output = std::get<TunnelOutput>(request.request);
  std::string payload;
  if (const auto* data = std::get_if<protocol::Bytes>(&output)) {
    payload = "Data(" + transport::FormatBytesForLog(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())) + ")";
  } else if (std::holds_alternative<OutputStop>(output)) {
    payload = "Stop";
  } else {
    const auto& error = std::get<protocol::TcpExchangeError>(output);
    const auto* other = std::get_if<protocol::TcpExchangeError::Other>(&error.tcp_xchg_error);
    payload = std::string("Error(") + (other ? "Other(" + logging::DebugQuote(other->value) + ")" : "ConnectionReset") + ")";
  }
  return text + "ReadData(" + payload + ") }";
}

std::string ExchangeErrorText(const protocol::TcpExchangeError& error) {
  if (const auto* other = std::get_if<protocol::TcpExchangeError::Other>(&error.tcp_xchg_error)) return other->value;
  return "connection reset";
}

asio::awaitable<std::variant<RemoteServer, ForwardingError>> StartRemoteServer(ForwardingAddress address) {
  auto resolved = co_await ResolveForwardingAddress(address);
  if (auto* failure = std::get_if<ForwardingError>(&resolved)) co_return *failure;
  const auto at = std::get<Tcp::endpoint>(resolved);
  auto executor = lifecycle::WithoutSpan(co_await asio::this_coro::executor);
  auto listening = Listen(executor, at);
  if (auto* failure = std::get_if<ForwardingError>(&listening)) co_return *failure;
  auto listener = std::move(std::get<Tcp::acceptor>(listening));
  error_code error;
  const auto bound = listener.local_endpoint(error);
  if (error) co_return ForwardingErrorOf(error);
  OMBRIX_TRACE(kRemoteTarget, "Successfully bound the listener");

  auto [request_sender, requests] = RequestQueue::Create(1);
  auto [commands, command_receiver] = CommandQueue::Create(1);
  auto stop = std::make_shared<lifecycle::Event>();
  lifecycle::Spawn(RunRemoteServer(std::move(listener), std::move(request_sender), std::move(command_receiver), stop));
  co_return RemoteServer{bound, std::move(requests), std::move(commands), StopSignal(stop)};
}

}  // namespace ombrix::service::tunnels
