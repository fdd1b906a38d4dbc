#include "ombrix/service/bridge/bridge_handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/handlers/response_channel.h"

namespace ombrix::bridge {

namespace {

namespace asio = boost::asio;
namespace handlers = service::handlers;
using handlers::kHandlerTarget;
using protocol::ExternalCliEvent;
using protocol::ExternalCliStdin;
using protocol::MessageToExternalCli;
using transport::Status;
using transport::StatusCode;

template <class R>
transport::StatusOr<transport::Response<R>> Answer(R message) {
  return transport::Response<R>{{}, std::move(message), {}};
}

// Operating-system texts travel only when they are UTF-8.
protocol::Path PathOf(const std::string& path) { return protocol::Path{logging::LossyUtf8(path)}; }

ExternalCliEvent CreatedEvent(const std::variant<ExternalCliBridge::Created, service::PathFailure>& outcome) {
  using Result = protocol::CreateExternalCliResult;
  Result result;
  if (const auto* created = std::get_if<ExternalCliBridge::Created>(&outcome)) {
    result.result = Result::CreatedPath{PathOf(created->launcher)};
  } else {
    const auto& failure = std::get<service::PathFailure>(outcome);
    const int number = failure.error.error_number();
    if (number == EPERM || number == EACCES) {
      result.result = Result::PermissionDenied{PathOf(failure.path)};
    } else {
      std::string text = number == ENOTDIR || number == ELOOP ? "not directory" : failure.error.what();
      result.result = Result::Error{protocol::ErrorWithPath{std::move(text), PathOf(failure.path)}};
    }
  }
  ExternalCliEvent event;
  event.event = ExternalCliEvent::Created{std::move(result)};
  return event;
}

ExternalCliEvent LaunchEvent(Launch launch) {
  protocol::ExternalCliLaunchInfo info;
  info.pid = protocol::Pid{launch.pid};
  info.workdir = PathOf(launch.workdir);
  info.args = std::move(launch.args);
  info.exe_name = PathOf(launch.exe_name);
  info.environment.insert(launch.environment.begin(), launch.environment.end());
  ExternalCliEvent event;
  event.event = ExternalCliEvent::Launch{std::move(info)};
  return event;
}

void LogFailedSend() { OMBRIX_INFO(kHandlerTarget, "Error during sending message: channel closed"); }

// Every run of the launcher as one further message, until the launcher is gone.
asio::awaitable<void> ForwardLaunches(std::shared_ptr<LaunchQueue::Receiver> launches,
                                      std::shared_ptr<handlers::ResponseSender<ExternalCliEvent>> sender) {
  while (auto launch = co_await launches->Receive()) {
    auto event = LaunchEvent(std::move(*launch));
    const bool sent = co_await sender->Send(std::move(event));
    if (!sent) LogFailedSend();
  }
}

// The command's input to the client until the command's side ends.
asio::awaitable<void> ForwardExternalCliInput(std::shared_ptr<FromCommandQueue::Receiver> from,
                                              std::shared_ptr<handlers::ResponseSender<ExternalCliStdin>> sender) {
  while (auto message = co_await from->Receive()) {
    ExternalCliStdin out;
    if (auto* input = std::get_if<Stdin>(&*message)) {
      out.message = ExternalCliStdin::Stdin{protocol::Bytes(input->data.begin(), input->data.end())};
    } else {
      out.message = ExternalCliStdin::StdinEof{};
    }
    const bool sent = co_await sender->Send(std::move(out));
    if (!sent) OMBRIX_WARN(kHandlerTarget, "Error during sending message: channel closed");
  }
}

// The client's output and exit code to the command, in the client's order.
asio::awaitable<void> ForwardExternalCliOutput(transport::MessageStream<MessageToExternalCli> inbound,
                                               std::shared_ptr<ToCommandQueue::Sender> to, std::int64_t pid) {
  const auto pid_field = logging::Num("ombrix_pid", pid);
  for (;;) {
    auto item = co_await inbound.Next();
    if (!item) co_return;
    std::optional<Status> failure;
    if (item->index() == 1) failure = std::get<1>(*item);
    const auto* message = item->index() == 0 ? &std::get<0>(*item).message : nullptr;
    if (message && std::holds_alternative<std::monostate>(*message))
      failure = Status(StatusCode::kInvalidArgument, "Message should not be empty");
    if (failure) {
      OMBRIX_WARN(kHandlerTarget, "Received an error from gRPC stream",
                  {pid_field, logging::Raw("status", transport::DebugString(*failure))});
      co_return;
    }
    MessageToCommand command;
    if (const auto* out = std::get_if<MessageToExternalCli::Stdout>(message)) {
      command = Stdout{std::string(out->value.begin(), out->value.end())};
    } else if (const auto* err = std::get_if<MessageToExternalCli::Stderr>(message)) {
      command = Stderr{std::string(err->value.begin(), err->value.end())};
    } else if (const auto* code = std::get_if<MessageToExternalCli::ExitCode>(message)) {
      command = ExitCode{code->value};
    } else {
      OMBRIX_WARN(kHandlerTarget, "Received repeated Attach from gRPC stream", {pid_field});
      co_return;
    }
    const bool sent = co_await to->Send(std::move(command));
    if (!sent) co_return;
  }
}

void SpawnHere(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(lifecycle::InCurrentSpan(executor), std::move(task), lifecycle::PanicOnFailure);
}

}  // namespace

protocol::StreamResult<ExternalCliEvent> BridgeHandlers::create_external_cli(
    transport::Request<protocol::CreateExternalCliRequest> request) {
  auto channel = handlers::MakeResponseChannel<ExternalCliEvent>(1);
  std::optional<std::string> exact_name;
  if (!request.message.exact_name.empty()) exact_name = std::move(request.message.exact_name);
  auto outcome = co_await bridge_->Create(std::move(request.message.file_prefix), std::move(exact_name));
  auto first = CreatedEvent(outcome);
  const bool sent = co_await channel.sender->Send(std::move(first));
  if (!sent) LogFailedSend();
  // The executor first: g++ 12 mishandles the temporaries of a full expression that suspends.
  auto executor = co_await asio::this_coro::executor;
  if (auto* created = std::get_if<ExternalCliBridge::Created>(&outcome))
    SpawnHere(executor, ForwardLaunches(std::move(created->launches), std::move(channel.sender)));
  co_return Answer(std::move(channel.stream));
}

protocol::UnaryResult<protocol::DeleteExternalCliResponse> BridgeHandlers::delete_external_cli(
    transport::Request<protocol::Path> request) {
  using Response = protocol::DeleteExternalCliResponse;
  Response response;
  auto failure = co_await bridge_->Remove(std::move(request.message.path));
  if (!failure) {
    response.result = Response::Success{};
  } else if (failure->error_number() == ENOENT) {
    response.result = Response::DoesNotExist{};
  } else if (failure->error_number() == EPERM || failure->error_number() == EACCES) {
    response.result = Response::PermissionDenied{};
  } else if (failure->error_number() == ENOTEMPTY) {
    response.result = Response::Other{"Failed to remove an external CLI file"};
  } else {
    response.result = Response::Other{failure->what()};
  }
  co_return Answer(std::move(response));
}

protocol::StreamResult<ExternalCliStdin> BridgeHandlers::attach_to_external_cli(
    protocol::RequestStream<MessageToExternalCli> request) {
  auto inbound = std::move(request.message);
  auto first = co_await inbound.Next();
  if (!first) co_return Status(StatusCode::kInvalidArgument, "First message should be Attach, got closed stream");
  if (first->index() == 1) co_return std::get<1>(*first);
  const auto& message = std::get<0>(*first).message;
  if (std::holds_alternative<std::monostate>(message))
    co_return Status(StatusCode::kInvalidArgument, "First message should be Attach, got empty");
  const auto* attach = std::get_if<MessageToExternalCli::Attach>(&message);
  if (!attach) co_return Status(StatusCode::kInvalidArgument, "First message should be Attach, got something different");
  const std::int64_t pid = attach->value.pid;
  std::optional<ExternalCliProcess> process;
  {
    logging::ScopedSpan span(logging::Level::Debug, "ombrix::-ext_cli::lookup_external_cli_process", "ombrix_service::processes");
    process = bridge_->Lookup(pid);
    span.Return(process ? "Some(ExternalCliProcess { pid: " + std::to_string(pid) + " })" : "None");
  }
  if (!process) co_return Status(StatusCode::kInvalidArgument, "Pid not registered: " + std::to_string(pid));
  auto channel = handlers::MakeResponseChannel<ExternalCliStdin>(1);
  auto executor = co_await asio::this_coro::executor;
  SpawnHere(executor, ForwardExternalCliInput(std::move(process->messages_from), std::move(channel.sender)));
  SpawnHere(executor, ForwardExternalCliOutput(std::move(inbound), std::move(process->messages_to), pid));
  co_return Answer(std::move(channel.stream));
}

}  // namespace ombrix::bridge
