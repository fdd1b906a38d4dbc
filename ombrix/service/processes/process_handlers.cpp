#include "ombrix/service/processes/process_handlers.h"

#include <boost/asio/this_coro.hpp>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/handlers/process_relay.h"
#include "ombrix/service/handlers/response_channel.h"

namespace ombrix::service::processes {

namespace {

namespace asio = boost::asio;
using transport::Response;
using transport::Status;
using transport::StatusCode;

template <class R>
transport::StatusOr<Response<R>> Answer(R message) {
  return Response<R>{{}, std::move(message), {}};
}

transport::StatusOr<Response<protocol::Nothing>> Queued(const std::optional<Status>& refusal) {
  if (refusal) return *refusal;
  return Answer(protocol::Nothing{});
}

std::string Description(const protocol::StartProcessRequest& request) {
  const std::string directory = request.working_directory ? request.working_directory->path : std::string("[not set]");
  std::string text = "In " + logging::DebugQuote(directory) + " execute";
  for (const auto& word : request.argv) text += " " + word;
  return text;
}

spawning::StdioMode StdioOf(const protocol::StartProcessRequest& request) {
  if (auto* pty = std::get_if<protocol::StartProcessRequest::Pty>(&request.pty_or_stderr_redirection))
    return spawning::PtyOptions{static_cast<std::uint16_t>(pty->value.rows), static_cast<std::uint16_t>(pty->value.columns),
                                pty->value.echo, false};
  if (auto* redirect = std::get_if<protocol::StartProcessRequest::RedirectStderr>(&request.pty_or_stderr_redirection))
    return redirect->value ? spawning::StderrMode::kIntoStdout : spawning::StderrMode::kSeparate;
  return spawning::StderrMode::kSeparate;
}

protocol::ProcessInfo InfoOf(const ProcessSnapshot& snapshot) {
  protocol::ProcessInfo info;
  info.pid = snapshot.pid;
  info.parent_pid = snapshot.parent_pid;
  info.executable = snapshot.executable;
  info.start_epoch_ms = snapshot.start_epoch_ms;
  info.user = snapshot.user;
  return info;
}

}  // namespace

protocol::StreamResult<protocol::MessageFromProcess> ProcessHandlers::start_process(
    protocol::RequestStream<protocol::MessageToProcess> request) {
  auto stream = std::move(request.message);
  auto first = co_await stream.Next();
  auto* start = first && first->index() == 0
                    ? std::get_if<protocol::MessageToProcess::StartProcess>(&std::get<0>(*first).message)
                    : nullptr;
  if (!start) {
    std::string text = !first ? "None" : "Some(" + protocol::StreamItemText<protocol::MessageToProcess>(*first) + ")";
    OMBRIX_WARN(handlers::kHandlerTarget, "The first message for starting the process isn't StartProcessRequest",
                {logging::Raw("message", text)});
    co_return Status(StatusCode::kInvalidArgument, "Expected StartProcessRequest, got something different");
  }
  auto& start_request = start->value;
  std::string description = Description(start_request);
  if (start_request.argv.empty()) co_return Status(StatusCode::kInvalidArgument, "empty argv");
  spawning::Command command;
  command.program = start_request.argv.front();
  command.arguments.assign(start_request.argv.begin() + 1, start_request.argv.end());
  if (start_request.working_directory) command.current_dir = start_request.working_directory->path;
  command.env = spawning::EnvPolicy::Merge(spawning::Environment(start_request.env.begin(), start_request.env.end()));
  auto stdio = StdioOf(start_request);
  auto channel = handlers::MakeResponseChannel<protocol::MessageFromProcess>(1);
  OMBRIX_DEBUG(handlers::kHandlerTarget, "Starting " + description);
  auto outcome = co_await service_->StartProcess(std::move(command), stdio);
  handlers::StartProcessRelay(lifecycle::InCurrentSpan(co_await asio::this_coro::executor), std::move(outcome),
                              std::move(description), std::move(channel.sender), std::move(stream));
  co_return Answer(std::move(channel.stream));
}

protocol::StreamResult<protocol::ProcessOutput> ProcessHandlers::Attach(std::int64_t pid, OutputKind kind) {
  auto stream = co_await service_->AttachOutput(pid, kind);
  if (!stream.ok()) {
    OMBRIX_DEBUG(handlers::kHandlerTarget, "", {logging::Raw("error", transport::DebugString(stream.status()))});
    co_return stream.status();
  }
  co_return Answer(std::move(stream.value()));
}

protocol::StreamResult<protocol::ProcessOutput> ProcessHandlers::attach_process_stdout(transport::Request<protocol::Pid> request) {
  return Attach(request.message.pid, OutputKind::kStdout);
}

protocol::StreamResult<protocol::ProcessOutput> ProcessHandlers::attach_process_stderr(transport::Request<protocol::Pid> request) {
  return Attach(request.message.pid, OutputKind::kStderr);
}

protocol::UnaryResult<protocol::Nothing> ProcessHandlers::send_unix_signal(
    transport::Request<protocol::UnixSignalRequest> request) {
  co_return Queued(co_await service_->SendSignal(request.message.pid, request.message.signal));
}

protocol::UnaryResult<protocol::Nothing> ProcessHandlers::interrupt_process(transport::Request<protocol::Pid> request) {
  co_return Queued(co_await service_->InterruptProcess(request.message.pid));
}

protocol::UnaryResult<protocol::Nothing> ProcessHandlers::kill_process(transport::Request<protocol::Pid> request) {
  co_return Queued(co_await service_->KillProcess(request.message.pid));
}

protocol::UnaryResult<protocol::ResizePtyResponse> ProcessHandlers::resize_pty(
    transport::Request<protocol::ResizePtyRequest> request) {
  auto response = co_await service_->ResizePty(request.message);
  if (!response.ok()) co_return response.status();
  co_return Answer(std::move(response.value()));
}

protocol::UnaryResult<protocol::KillProcessByPidResponse> ProcessHandlers::kill_process_by_pid(
    transport::Request<protocol::KillProcessByPidRequest> request) {
  protocol::KillProcessByPidResponse response;
  response.delivered = co_await service_->KillProcessByPid(request.message.pid);
  co_return Answer(std::move(response));
}

protocol::UnaryResult<protocol::TerminateProcessByPidResponse> ProcessHandlers::terminate_process_by_pid(
    transport::Request<protocol::TerminateProcessByPidRequest> request) {
  protocol::TerminateProcessByPidResponse response;
  auto delivered = co_await service_->TerminateProcessByPid(request.message.pid);
  if (delivered) {
    response.result = protocol::TerminateProcessByPidResponse::Delivered{*delivered};
  } else {
    response.result = protocol::TerminateProcessByPidResponse::Unsupported{};
  }
  co_return Answer(std::move(response));
}

protocol::UnaryResult<protocol::ProcessList> ProcessHandlers::list_processes(transport::Request<protocol::Empty>) {
  protocol::ProcessList list;
  auto snapshots = co_await service_->ListProcesses();
  for (const auto& snapshot : snapshots) list.processes.push_back(InfoOf(snapshot));
  co_return Answer(std::move(list));
}

protocol::UnaryResult<protocol::GetProcessInfoResponse> ProcessHandlers::get_process_info(
    transport::Request<protocol::GetProcessInfoRequest> request) {
  protocol::GetProcessInfoResponse response;
  auto snapshot = co_await service_->ProcessInfo(request.message.pid);
  if (snapshot) response.process = InfoOf(*snapshot);
  co_return Answer(std::move(response));
}

protocol::UnaryResult<protocol::GetProcessArgumentsResponse> ProcessHandlers::get_process_arguments(
    transport::Request<protocol::GetProcessArgumentsRequest> request) {
  protocol::GetProcessArgumentsResponse response;
  auto arguments = co_await service_->ProcessArguments(request.message.pid);
  if (arguments) {
    protocol::ProcessArguments list;
    list.arguments = std::move(*arguments);
    response.result = protocol::GetProcessArgumentsResponse::Arguments{std::move(list)};
  } else {
    response.result = protocol::GetProcessArgumentsResponse::NoSuchProcess{};
  }
  co_return Answer(std::move(response));
}

protocol::UnaryResult<protocol::GetEnvVariablesResponse> ProcessHandlers::get_env_variables(
    transport::Request<protocol::GetEnvVariablesRequest> request) {
  EnvMode mode = EnvMode::kMinimal;
  if (std::holds_alternative<protocol::GetEnvVariablesRequest::LoginNonInteractive>(request.message.mode))
    mode = EnvMode::kLoginNonInteractive;
  if (std::holds_alternative<protocol::GetEnvVariablesRequest::LoginInteractive>(request.message.mode))
    mode = EnvMode::kLoginInteractive;
  auto outcome = co_await service_->GetEnvironmentVariables(mode);
  protocol::GetEnvVariablesResponse response;
  if (auto* entries = std::get_if<std::vector<std::string>>(&outcome)) {
    protocol::EnvVariables variables;
    for (auto& entry : *entries) variables.variables.emplace_back(entry.begin(), entry.end());
    response.result = protocol::GetEnvVariablesResponse::Success{std::move(variables)};
  } else {
    response.result = protocol::GetEnvVariablesResponse::Error{std::get<std::string>(outcome)};
  }
  co_return Answer(std::move(response));
}

protocol::UnaryResult<protocol::Path> ProcessHandlers::get_user_login_shell(transport::Request<protocol::Empty>) {
  protocol::Path path;
  path.path = co_await service_->GetUserLoginShell();
  co_return Answer(std::move(path));
}

protocol::UnaryResult<protocol::Paths> ProcessHandlers::find_exe_in_path(
    transport::Request<protocol::FindExeInPathRequest> request) {
  protocol::Paths paths;
  auto paths_found = co_await service_->FindExeInPath(request.message.name);
  for (auto& found : paths_found) {
    protocol::Path path;
    path.path = logging::LossyUtf8(found);
    paths.path.push_back(std::move(path));
  }
  co_return Answer(std::move(paths));
}

}  // namespace ombrix::service::processes
