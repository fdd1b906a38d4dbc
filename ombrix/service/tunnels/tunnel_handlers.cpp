#include "ombrix/service/tunnels/tunnel_handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/handlers/response_channel.h"
#include "ombrix/service/tunnels/local_forwarding.h"
#include "ombrix/service/tunnels/remote_forwarding.h"

namespace ombrix::service::tunnels {

namespace {

namespace asio = boost::asio;
using handlers::kHandlerTarget;
using protocol::ClientRequest;
using protocol::ClientResponse;
using transport::Status;
using transport::StatusCode;

template <class R>
transport::StatusOr<transport::Response<R>> Answer(R message) {
  return transport::Response<R>{{}, std::move(message), {}};
}

template <class M>
std::string ItemText(const std::optional<typename transport::MessageStream<M>::Item>& item) {
  return item ? "Some(" + protocol::StreamItemText<M>(*item) + ")" : "None";
}

// --- ForwardLocalPort -------------------------------------------------------------------------

ClientResponse ResponseOf(TunnelOutput output) {
  ClientResponse response;
  if (auto* data = std::get_if<protocol::Bytes>(&output)) {
    response.msg = ClientResponse::DataChunk{std::move(*data)};
  } else if (std::holds_alternative<OutputStop>(output)) {
    response.msg = ClientResponse::Stop{};
  } else {
    response.msg = ClientResponse::Err{std::get<protocol::TcpExchangeError>(std::move(output))};
  }
  return response;
}

std::string ResponseText(const ClientResponse& response) {
  if (auto* data = std::get_if<ClientResponse::DataChunk>(&response.msg)) return "DataChunk(" + ByteList(data->value) + ")";
  if (std::holds_alternative<ClientResponse::Stop>(response.msg)) return "Stop(())";
  return protocol::TextOf(response);
}

asio::awaitable<void> ForwardLocalPortResponsePump(std::shared_ptr<OutputQueue::Receiver> output,
                                                   std::shared_ptr<handlers::ResponseSender<ClientResponse>> sender) {
  while (auto item = co_await output->Receive()) {
    auto response = ResponseOf(std::move(*item));
    if (logging::Enabled(logging::Level::Trace, kHandlerTarget))
      OMBRIX_TRACE(kHandlerTarget, "Sending data to gRPC: " + ResponseText(response));
    const bool sent = co_await sender->Send(std::move(response));
    if (!sent) co_return;
  }
  OMBRIX_TRACE(kHandlerTarget, "Reading is closed");
}

asio::awaitable<void> ForwardLocalPortRequestPump(transport::MessageStream<ClientRequest> inbound,
                                                  std::shared_ptr<InputQueue::Sender> input) {
  for (;;) {
    auto item = co_await inbound.Next();
    auto* message = item && item->index() == 0 ? &std::get<0>(*item) : nullptr;
    if (!message || std::holds_alternative<std::monostate>(message->msg)) {
      OMBRIX_TRACE(kHandlerTarget, "Error during receiving a message");
      co_return;
    }
    TunnelInput command;
    if (auto* data = std::get_if<ClientRequest::DataChunk>(&message->msg)) {
      command = std::move(data->value);
    } else if (std::holds_alternative<ClientRequest::CloseOutput>(message->msg)) {
      command = CloseOutput{};
    } else if (std::holds_alternative<ClientRequest::Stop>(message->msg)) {
      command = Abort{};
    } else {
      OMBRIX_ERROR(kHandlerTarget, "Must not initiate connection here");
      co_return;
    }
    const bool sent = co_await input->Send(std::move(command));
    if (!sent)
      OMBRIX_ERROR(kHandlerTarget, "Error during send of write control message: channel closed");
  }
}

// --- ForwardRemotePort ------------------------------------------------------------------------

protocol::ServerResponse ServerResponseOf(LabeledRequest labeled) {
  ClientRequest request;
  if (std::holds_alternative<NewConnection>(labeled.request)) {
    request.msg = ClientRequest::InitiateConnection{};
  } else {
    auto& output = std::get<TunnelOutput>(labeled.request);
    if (auto* data = std::get_if<protocol::Bytes>(&output)) {
      request.msg = ClientRequest::DataChunk{std::move(*data)};
    } else {
      if (auto* error = std::get_if<protocol::TcpExchangeError>(&output))
        OMBRIX_INFO(kHandlerTarget, "Problem during communication: " + ExchangeErrorText(*error));
      request.msg = ClientRequest::Stop{};
    }
  }
  protocol::ServerResponse response;
  response.msg = protocol::ServerResponse::ClientRequest{protocol::LabeledClientRequest{labeled.connection_id, std::move(request)}};
  return response;
}

// Ends with the listener's event queue. A client stream that has gone fails each send, which is
// logged; the queue is still drained to its end.
asio::awaitable<void> RelayToClient(std::shared_ptr<RequestQueue::Receiver> requests,
                                    std::shared_ptr<handlers::ResponseSender<protocol::ServerResponse>> sender) {
  for (;;) {
    auto labeled = co_await requests->Receive();
    if (!labeled) break;
    if (logging::Enabled(logging::Level::Trace, kHandlerTarget))
      OMBRIX_TRACE(kHandlerTarget, "Received a message for sending back to local server: " + RequestText(*labeled));
    auto response = ServerResponseOf(std::move(*labeled));
    const bool sent = co_await sender->Send(std::move(response));
    if (!sent) OMBRIX_INFO(kHandlerTarget, "Error during sending message: channel closed");
  }
  OMBRIX_INFO(kHandlerTarget, "Server receiving stopped");
}

// The command for the dispatcher that one labelled client response asks for, if any, with its events.
std::optional<TunnelInput> CommandOf(protocol::LabeledClientResponse& labeled) {
  const std::string id = std::to_string(labeled.connection_id);
  const bool tracing = logging::Enabled(logging::Level::Trace, kHandlerTarget);
  if (tracing) {
    std::string text = labeled.response ? protocol::TextOf(*labeled.response) : std::string("None");
    OMBRIX_TRACE(kHandlerTarget, "Received a message from " + id + ": " + text);
  }
  if (!labeled.response) {
    OMBRIX_ERROR(kHandlerTarget, "Bad message: None");
    return std::nullopt;
  }
  auto& response = labeled.response->msg;
  if (std::holds_alternative<std::monostate>(response)) {
    OMBRIX_ERROR(kHandlerTarget, "Bad message " + protocol::TextOf(*labeled.response));
    return std::nullopt;
  }
  if (auto* data = std::get_if<ClientResponse::DataChunk>(&response)) {
    if (tracing)
      OMBRIX_TRACE(kHandlerTarget, "Received a data chunk for " + id + ": " + std::to_string(data->value.size()) + " bytes");
    return TunnelInput(std::move(data->value));
  }
  if (auto* error = std::get_if<ClientResponse::Err>(&response)) {
    if (tracing)
      OMBRIX_TRACE(kHandlerTarget, "Received a TCP error for connection " + id + ": " + protocol::TextOf(error->value));
    return TunnelInput(Abort{});
  }
  if (std::holds_alternative<ClientResponse::Stop>(response)) return TunnelInput(Abort{});
  return std::nullopt;  // ConnectionResult: nothing to do
}

// The client's messages to the dispatcher until CloseRemoteServer or the end of its stream; then the
// listener stops and the dispatcher's channel ends. A dispatcher that has stopped drops what is sent
// to it; the client's stream is read on.
asio::awaitable<void> RelayFromClient(transport::MessageStream<protocol::ServerRequest> inbound,
                                      std::shared_ptr<CommandQueue::Sender> commands, StopSignal stop) {
  for (;;) {
    auto item = co_await inbound.Next();
    if (!item) {
      OMBRIX_TRACE(kHandlerTarget, "Requests from remote server stopped");
      break;
    }
    if (item->index() == 1) {
      OMBRIX_WARN(kHandlerTarget, "Unexpected message: " + std::get<1>(*item).message);
      break;
    }
    auto& message = std::get<0>(*item);
    if (std::holds_alternative<protocol::ServerRequest::InitRemoteServer>(message.msg)) {
      OMBRIX_ERROR(kHandlerTarget, "Unexpected message in the middle of protocol exchange");
      continue;
    }
    if (std::holds_alternative<protocol::ServerRequest::CloseRemoteServer>(message.msg)) {
      OMBRIX_INFO(kHandlerTarget, "Received a close remote server request");
      break;
    }
    auto* labeled = std::get_if<protocol::ServerRequest::ClientResponse>(&message.msg);
    if (!labeled) continue;
    auto command = CommandOf(labeled->value);
    if (!command) continue;
    LabeledCommand labeled_command{labeled->value.connection_id, std::move(*command)};
    const bool sent = co_await commands->Send(std::move(labeled_command));
    if (!sent) OMBRIX_INFO(kHandlerTarget, "Error during sending data to proxy server: channel closed");
  }
  stop.Fire();
}

// --- ListenOnUnixSocket -----------------------------------------------------------------------

using UnixOut = protocol::ListenOnUnixSocketOut;
using UnixIn = protocol::ListenOnUnixSocketIn;

asio::awaitable<void> UnixSocketToClient(std::string path, std::shared_ptr<FromSocketQueue::Receiver> from_socket,
                                         std::shared_ptr<handlers::ResponseSender<UnixOut>> sender) {
  OMBRIX_TRACE(kHandlerTarget, "Sending to the other side info about successful start for listening on " +
                                   logging::DebugQuote(path));
  UnixOut started;
  started.msg = UnixOut::ListeningStarted{path};
  const bool sent = co_await sender->Send(std::move(started));
  if (!sent) {
    OMBRIX_WARN(kHandlerTarget, "Failed to send info about starting listening on " + logging::DebugQuote(path));
    co_return;
  }
  for (;;) {
    // A client that goes away before a connection arrives releases the listener.
    using namespace asio::experimental::awaitable_operators;
    auto next = co_await (from_socket->Receive() || sender->ReceiverGone());
    if (next.index() == 1) co_return;
    auto item = std::get<0>(std::move(next));
    if (!item) co_return;
    UnixOut out;
    if (auto* data = std::get_if<protocol::Bytes>(&*item)) {
      out.msg = UnixOut::DataChunk{std::move(*data)};
    } else {
      out.msg = UnixOut::Error{std::get<AcceptFailure>(*item).text};
    }
    const bool sent = co_await sender->Send(std::move(out));
    if (!sent) co_return;
  }
}

std::string UnexpectedText(const UnixIn& message) {
  if (auto* fixed = std::get_if<UnixIn::StartListeningOnFixedPath>(&message.msg))
    return "StartListeningOnFixedPath(" + logging::DebugQuote(fixed->value) + ")";
  return protocol::TextOf(message);
}

asio::awaitable<void> ClientToUnixSocket(transport::MessageStream<UnixIn> inbound,
                                         std::shared_ptr<IntoSocketQueue::Sender> into_socket) {
  for (;;) {
    auto item = co_await inbound.Next();
    if (!item) co_return;
    if (item->index() == 1 || std::holds_alternative<std::monostate>(std::get<0>(*item).msg)) {
      OMBRIX_ERROR(kHandlerTarget, "listen_on_unix_socket: Received unexpected message " + protocol::StreamItemText<UnixIn>(*item));
      co_return;
    }
    auto& message = std::get<0>(*item);
    if (auto* data = std::get_if<UnixIn::DataChunk>(&message.msg)) {
      protocol::Bytes bytes = std::move(data->value);
      const bool sent = co_await into_socket->Send(std::move(bytes));
      if (!sent) co_return;
    } else if (std::holds_alternative<UnixIn::Eof>(message.msg)) {
      co_return;
    } else if (!std::holds_alternative<UnixIn::Heartbeat>(message.msg)) {
      OMBRIX_ERROR(kHandlerTarget, "listen_on_unix_socket: Received unexpected message " + UnexpectedText(message));
      co_return;
    }
  }
}

std::optional<UnixSocketPlace> PlaceOf(const UnixIn& message) {
  if (auto* fixed = std::get_if<UnixIn::StartListeningOnFixedPath>(&message.msg)) return FixedPath{fixed->value};
  if (auto* temporary = std::get_if<UnixIn::StartListeningOnTemporaryPath>(&message.msg)) {
    TemporaryPath place{std::nullopt, temporary->value.prefix, temporary->value.suffix};
    if (!temporary->value.directory.empty()) place.directory = temporary->value.directory;
    return place;
  }
  return std::nullopt;
}

void SpawnInCurrentSpan(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(lifecycle::InCurrentSpan(executor), std::move(task), lifecycle::PanicOnFailure);
}

}  // namespace

std::string FirstMessageText(const ClientRequest::Msg& msg) {
  if (std::holds_alternative<std::monostate>(msg)) return "None";
  if (auto* data = std::get_if<ClientRequest::DataChunk>(&msg)) return "Some(DataChunk(" + ByteList(data->value) + "))";
  if (std::holds_alternative<ClientRequest::Stop>(msg)) return "Some(Stop(()))";
  if (std::holds_alternative<ClientRequest::CloseOutput>(msg)) return "Some(CloseOutput(()))";
  ClientRequest request;
  request.msg = msg;
  return "Some(" + protocol::TextOf(request) + ")";
}

protocol::StreamResult<ClientResponse> TunnelHandlers::forward_local_port(protocol::RequestStream<ClientRequest> request) {
  OMBRIX_TRACE(kHandlerTarget, "Requested to forward local port");
  auto inbound = std::move(request.message);
  auto first = co_await inbound.Next();
  if (!first) {
    OMBRIX_ERROR(kHandlerTarget, "", {logging::Str("msg", "Could not receive initial data")});
    co_return Status(StatusCode::kInvalidArgument, "Could not receive initial data");
  }
  if (first->index() == 1) co_return std::get<1>(*first);
  auto* initiate = std::get_if<ClientRequest::InitiateConnection>(&std::get<0>(*first).msg);
  if (!initiate) {
    std::string text = "Incorrect initial data: " + FirstMessageText(std::get<0>(*first).msg);
    OMBRIX_ERROR(kHandlerTarget, "", {logging::Str("msg", text)});
    co_return Status(StatusCode::kInvalidArgument, text);
  }
  auto channel = handlers::MakeResponseChannel<ClientResponse>(1);
  auto opened = co_await OpenLocalTunnel(ForwardingAddressOf(initiate->value));
  ClientResponse result;
  if (auto* failure = std::get_if<ForwardingError>(&opened)) {
    result.msg = ClientResponse::ConnectionResult{ConnectionResultOf(*failure)};
    co_await channel.sender->Send(std::move(result));
    co_return Answer(std::move(channel.stream));
  }
  auto& tunnel = std::get<LocalTunnel>(opened);
  result.msg = ClientResponse::ConnectionResult{ConnectionResultOf(tunnel.local)};
  co_await channel.sender->Send(std::move(result));
  auto executor = co_await asio::this_coro::executor;
  SpawnInCurrentSpan(executor, ForwardLocalPortResponsePump(std::move(tunnel.output), std::move(channel.sender)));
  SpawnInCurrentSpan(executor, ForwardLocalPortRequestPump(std::move(inbound), std::move(tunnel.input)));
  co_return Answer(std::move(channel.stream));
}

protocol::StreamResult<protocol::ServerResponse> TunnelHandlers::forward_remote_port(
    protocol::RequestStream<protocol::ServerRequest> request) {
  auto channel = handlers::MakeResponseChannel<protocol::ServerResponse>(1);
  auto inbound = std::move(request.message);
  auto first = co_await inbound.Next();
  auto* init = first && first->index() == 0 ? std::get_if<protocol::ServerRequest::InitRemoteServer>(&std::get<0>(*first).msg)
                                            : nullptr;
  if (!init) {
    OMBRIX_ERROR(kHandlerTarget, "Unexpected message in the beginning of protocol exchange: " +
                                     ItemText<protocol::ServerRequest>(first));
    co_return Status(StatusCode::kInvalidArgument, "Error during server initialization");
  }
  OMBRIX_TRACE(kHandlerTarget, "Spawning a proxy server");
  auto started = co_await StartRemoteServer(ForwardingAddressOf(init->value));
  protocol::ServerResponse result;
  if (auto* failure = std::get_if<ForwardingError>(&started)) {
    result.msg = protocol::ServerResponse::InitRemoteServerResult{ConnectionResultOf(*failure)};
    co_await channel.sender->Send(std::move(result));
    co_return Answer(std::move(channel.stream));
  }
  auto& server = std::get<RemoteServer>(started);
  result.msg = protocol::ServerResponse::InitRemoteServerResult{ConnectionResultOf(server.bound)};
  co_await channel.sender->Send(std::move(result));
  auto executor = co_await asio::this_coro::executor;
  SpawnInCurrentSpan(executor, RelayToClient(std::move(server.requests), std::move(channel.sender)));
  SpawnInCurrentSpan(executor, RelayFromClient(std::move(inbound), std::move(server.commands), std::move(server.stop)));
  co_return Answer(std::move(channel.stream));
}

protocol::StreamResult<UnixOut> TunnelHandlers::listen_on_unix_socket(protocol::RequestStream<UnixIn> request) {
  auto inbound = std::move(request.message);
  auto first = co_await inbound.Next();
  auto place = first && first->index() == 0 ? PlaceOf(std::get<0>(*first)) : std::nullopt;
  if (!place) {
    OMBRIX_ERROR(kHandlerTarget, "The first message in listen_on_unix_socket should be a path, but got " + ItemText<UnixIn>(first));
    co_return Status(StatusCode::kInvalidArgument, "Received wrong first packet");
  }
  OMBRIX_DEBUG(kHandlerTarget, "Requested listen_on_unix_socket on " + PlaceText(*place));
  auto span = logging::SpanIfEnabled(logging::Level::Debug, "ombrix::-tunnels::listen_on_unix_socket",
                                     "ombrix_service::unix_sockets", {logging::Raw("path", PlaceText(*place))});
  auto listening = co_await lifecycle::InSpan(std::move(span), unix_sockets_->Listen(*place));
  if (auto* failure = std::get_if<lifecycle::IoError>(&listening)) {
    OMBRIX_DEBUG("ombrix_service::unix_sockets", "", {logging::Str("error", failure->what())});
    co_return Status(StatusCode::kInternal, failure->what());
  }
  auto& opened = std::get<UnixSocketListening>(listening);
  auto channel = handlers::MakeResponseChannel<UnixOut>(1);
  auto executor = co_await asio::this_coro::executor;
  SpawnInCurrentSpan(executor, UnixSocketToClient(opened.path, std::move(opened.from_socket), std::move(channel.sender)));
  SpawnInCurrentSpan(executor, ClientToUnixSocket(std::move(inbound), std::move(opened.into_socket)));
  co_return Answer(std::move(channel.stream));
}

}  // namespace ombrix::service::tunnels
