#include "ombrix/service/processes/process_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/caching/request_scope.h"
#include "ombrix/service/handlers/response_channel.h"
#include "ombrix/service/processes/supervision.h"
#include "ombrix/service/spawning/executor.h"

namespace ombrix::service::processes {

namespace {

namespace asio = boost::asio;
using transport::Status;
using transport::StatusCode;
constexpr std::string_view kTarget = "ombrix_service::processes";
constexpr std::string_view kDefinition = "ombrix_service::processes::definition";

constexpr std::size_t kChunkCapacity = 65536;
constexpr std::size_t kReadSize = 4096;

logging::Field PidField(OmbrixPid pid) { return logging::Raw("pid", "OmbrixPid(" + std::to_string(pid) + ")"); }

template <class T>
asio::awaitable<T> InDebugSpan(std::string_view name, std::vector<logging::Field> fields, asio::awaitable<T> body) {
  auto span = logging::SpanIfEnabled(logging::Level::Debug, name, kTarget, std::move(fields));
  if (!span) co_return co_await std::move(body);  // no frames for a span that is not there
  co_return std::move(*co_await lifecycle::InSpan(std::move(span), caching::Optionally(std::move(body))));
}

// The wire value of a signal request: 0 is SIGHUP, 30 is SIGSYS, 1 and 16 are refused. The result is
// a Linux signal number.
std::optional<int> MappedSignal(std::int32_t value) {
  if (value == 0) return 1;    // SIGHUP
  if (value == 30) return 31;  // SIGSYS
  if (value < 2 || value > 29 || value == 16) return std::nullopt;
  return value;
}

handlers::StartedProcess Register(const asio::any_io_executor& executor, const std::shared_ptr<ProcessTable>& table,
                                  spawning::Command command, spawning::SpawnedChild child) {
  auto record = std::make_shared<ChildProcess>();
  record->pid = child.pid;
  record->serial = table->NextSerial();
  auto [request_sender, request_receiver] = RequestQueue::Create(1);
  auto [exit_sender, exit_receiver] = handlers::ExitStatusQueue::Create(1);
  auto [stdin_sender, stdin_receiver] = handlers::ProcessInputQueue::Create(1);
  if (child.pty) {
    record->pty = std::make_shared<LockedPty>();
    record->pty->control = std::move(child.pty);
  }
  auto [stdout_signal, stdout_attached] = AttachSignal::Create();
  auto [stderr_signal, stderr_attached] = AttachSignal::Create();
  record->stdout_holder.unattached.emplace(OutputHolder::Unattached{std::move(child.stdout_reader), std::move(stdout_signal)});
  record->stderr_holder.unattached.emplace(OutputHolder::Unattached{std::move(child.stderr_reader), std::move(stderr_signal)});
  ::clock_gettime(CLOCK_REALTIME, &record->started_at);
  record->command = std::move(command);
  record->request_sender = std::move(request_sender);

  StartSupervision(executor, Supervised{record->pid, record->serial, table, std::move(child.process),
                                        std::move(child.stdin_writer), std::move(stdin_receiver),
                                        std::move(request_receiver), std::move(exit_sender), std::move(stdout_attached),
                                        std::move(stderr_attached)});
  const OmbrixPid pid = record->pid;
  if (auto replaced = table->Insert(std::move(record))) {
    auto current = table->Find(pid);
    OMBRIX_ERROR(kDefinition, "start_process: found PID collision. PID " + std::to_string(pid) + ", old process (OmbrixPid(" +
                                  std::to_string(pid) + "), " + DebugTextOf(*replaced) + "), new process " +
                                  (current ? "(OmbrixPid(" + std::to_string(pid) + "), " + DebugTextOf(*current) + ")" : "None"));
  }
  return handlers::StartedProcess{std::move(stdin_sender), pid, std::move(exit_receiver)};
}

using OutputSender = handlers::ResponseSender<protocol::ProcessOutput>;

protocol::ProcessOutput DataMessage(std::vector<std::uint8_t> bytes) {
  protocol::ProcessOutput message;
  message.output = protocol::ProcessOutput::Data{std::move(bytes)};
  return message;
}

// One chunk: a waiting read, then what is ready at once while the chunk has room for it.
asio::awaitable<spawning::ReadOutcome> ReadAvailable(spawning::AsyncReader& reader, std::vector<std::uint8_t>& chunk) {
  std::uint8_t scratch[kReadSize];
  auto first = co_await reader.ReadSome(scratch);
  if (first.error) co_return first;
  chunk.insert(chunk.end(), scratch, scratch + first.count);
  std::size_t total = first.count;
  while (total > 0 && kChunkCapacity - total >= total + kReadSize) {
    auto more = reader.TryRead(scratch);
    if (more.would_block || (more.count == 0 && !more.error)) break;
    if (more.error) co_return more;
    chunk.insert(chunk.end(), scratch, scratch + more.count);
    total += more.count;
  }
  co_return spawning::ReadOutcome{total, 0, false};
}

asio::awaitable<void> PumpOutput(OutputKind kind, std::unique_ptr<spawning::AsyncReader> reader,
                                 std::shared_ptr<OutputSender> sink) {
  const char* label = kind == OutputKind::kStdout ? "Stdout" : "Stderr";
  for (;;) {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kChunkCapacity);
    spawning::ReadOutcome outcome{0, 0, false};
    if (reader) outcome = co_await ReadAvailable(*reader, chunk);
    if (outcome.error) {
      const bool sent = co_await sink->Send(StatusOfReadError(outcome.error));
      if (!sent)
        OMBRIX_INFO(kDefinition, "Failed to send err", {logging::Raw("label", label)});
      co_return;
    }
    if (logging::Enabled(logging::Level::Trace, kDefinition))
      OMBRIX_TRACE(kDefinition, std::string("Received data chunk label=") + label + " buf=" +
                                    logging::DebugQuote(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size())));
    if (chunk.empty()) {
      protocol::ProcessOutput eof;
      eof.output = protocol::ProcessOutput::Eof{};
      const bool sent = co_await sink->Send(std::move(eof));
      if (!sent) OMBRIX_INFO(kDefinition, "Failed to send eof", {logging::Raw("label", label)});
      co_return;
    }
    const bool sent = co_await sink->Send(DataMessage(std::move(chunk)));
    if (!sent) {
      OMBRIX_INFO(kDefinition, "Failed to send data", {logging::Raw("label", label)});
      co_return;
    }
  }
}

}  // namespace

const char* NameOf(EnvMode mode) {
  switch (mode) {
    case EnvMode::kMinimal: return "Minimal";
    case EnvMode::kLoginNonInteractive: return "LoginNonInteractive";
    case EnvMode::kLoginInteractive: return "LoginInteractive";
  }
  return "";
}

ProcessService::ProcessService(transport::ShutdownSignal running) : running_(std::move(running)) {}

asio::awaitable<handlers::StartOutcome> ProcessService::StartProcess(spawning::Command command,
                                                                     spawning::StdioMode stdio) {
  std::call_once(shutdown_watch_, [this] { ReleaseChildrenAtShutdown(running_); });
  auto table = table_;
  std::vector<logging::Field> fields{};
  co_return co_await InDebugSpan("ombrix::-exec::start_process", std::move(fields),
                                 [](std::shared_ptr<ProcessTable> table, spawning::Command command,
                                    spawning::StdioMode stdio) -> asio::awaitable<handlers::StartOutcome> {
                                   try {
                                     auto child = co_await spawning::StartProcess(command, stdio);
                                     co_return Register(co_await asio::this_coro::executor, table, std::move(command),
                                                        std::move(child));
                                   } catch (const spawning::SpawnError& error) {
                                     auto text = spawning::ChainText(std::current_exception());
                                     OMBRIX_INFO(kTarget, "", {logging::Str("error", text)});
                                     co_return handlers::FailedStart{error.error_number(), text};
                                   }
                                 }(std::move(table), std::move(command), std::move(stdio)));
}

asio::awaitable<transport::StatusOr<transport::MessageStream<protocol::ProcessOutput>>> ProcessService::AttachOutput(
    OmbrixPid pid, OutputKind kind) {
  using Result = transport::StatusOr<transport::MessageStream<protocol::ProcessOutput>>;
  auto table = table_;
  std::vector<logging::Field> fields{};
  co_return co_await InDebugSpan("ombrix::-exec::attach_output_stream", std::move(fields),
      [](std::shared_ptr<ProcessTable> table, OmbrixPid pid, OutputKind kind) -> asio::awaitable<Result> {
        const char* label = kind == OutputKind::kStdout ? "Stdout" : "Stderr";
        std::optional<OutputHolder::Unattached> taken;
        bool known = false;
        if (auto record = table->Find(pid)) {
          known = true;
          auto& holder = kind == OutputKind::kStdout ? record->stdout_holder : record->stderr_holder;
          auto guard = co_await holder.mutex.Lock();
          taken.swap(holder.unattached);
        }
        if (!known) {
          OMBRIX_INFO(kTarget, "", {logging::Raw("error", "UnknownPid")});
          co_return Status(StatusCode::kNotFound, "process " + std::to_string(pid) + " is not found");
        }
        if (!taken || !taken->signal->Fire()) {
          OMBRIX_INFO(kTarget, "", {logging::Raw("error", "AlreadyAttached")});
          co_return Status(StatusCode::kAlreadyExists,
                           std::string("output ") + label + " of process " + std::to_string(pid) + " is already attached");
        }
        auto channel = handlers::MakeResponseChannel<protocol::ProcessOutput>(1);
        // On the attaching call's executor, where the output's stream is read.
        asio::co_spawn(lifecycle::InCurrentSpan(co_await asio::this_coro::executor),
                       PumpOutput(kind, std::move(taken->reader), std::move(channel.sender)),
                       lifecycle::PanicOnFailure);
        co_return std::move(channel.stream);
      }(std::move(table), pid, kind));
}

asio::awaitable<std::optional<Status>> ProcessService::Queue(OmbrixPid pid, DestroyRequest request,
                                                             std::string_view span_name, std::string_view verb,
                                                             std::vector<logging::Field> fields) {
  auto table = table_;
  co_return co_await InDebugSpan(
      span_name, std::move(fields),
      [](std::shared_ptr<ProcessTable> table, OmbrixPid pid, DestroyRequest request,
         std::string verb) -> asio::awaitable<std::optional<Status>> {
        const char* kind = nullptr;
        if (auto record = table->Find(pid)) {
          const bool sent = co_await record->request_sender->Send(request);
          if (!sent) kind = "ProcessExited";
        } else {
          kind = "UnknownPid";
        }
        if (!kind) co_return std::nullopt;
        OMBRIX_INFO(kTarget, "", {logging::Raw("error", kind)});
        co_return Status(StatusCode::kNotFound, "Failed to " + verb + " " + std::to_string(pid) + ": " + kind);
      }(std::move(table), pid, request, std::string(verb)));
}

asio::awaitable<std::optional<Status>> ProcessService::SendSignal(OmbrixPid pid, std::int32_t signal_value) {
  if (auto refusal = UnixSignalRefusal()) co_return *refusal;
  auto signal = MappedSignal(signal_value);
  if (!signal) co_return Status(StatusCode::kInvalidArgument, "Wrong signal");
  DestroyRequest request{DestroyRequest::Kind::kSignal, *signal};
  std::vector<logging::Field> fields{PidField(pid), logging::Raw("sig", std::string(spawning::SignalName(*signal)))};
  co_return co_await Queue(pid, request, "ombrix::-exec::send_signal", "terminate", std::move(fields));
}

asio::awaitable<std::optional<Status>> ProcessService::InterruptProcess(OmbrixPid pid) {
  DestroyRequest request{DestroyRequest::Kind::kInterrupt, 0};
  std::vector<logging::Field> fields{PidField(pid)};
  co_return co_await Queue(pid, request, "ombrix::-exec::interrupt_process", "interrupt", std::move(fields));
}

asio::awaitable<std::optional<Status>> ProcessService::KillProcess(OmbrixPid pid) {
  DestroyRequest request{DestroyRequest::Kind::kKill, 0};
  std::vector<logging::Field> fields{PidField(pid)};
  co_return co_await Queue(pid, request, "ombrix::-exec::kill_process", "kill", std::move(fields));
}

asio::awaitable<transport::StatusOr<protocol::ResizePtyResponse>> ProcessService::ResizePty(
    const protocol::ResizePtyRequest& request) {
  using Result = transport::StatusOr<protocol::ResizePtyResponse>;
  if (!request.pid) co_return Status(StatusCode::kInvalidArgument, "Required argument: pid");
  if (request.columns > 65535) co_return Status(StatusCode::kInvalidArgument, "Wrong columns " + std::to_string(request.columns));
  if (request.rows > 65535) co_return Status(StatusCode::kInvalidArgument, "Wrong rows " + std::to_string(request.rows));
  const OmbrixPid pid = request.pid->pid;
  auto rows = static_cast<std::uint16_t>(request.rows);
  auto cols = static_cast<std::uint16_t>(request.columns);
  std::string size = "ResizePtyRequest { columns: " + std::to_string(cols) + ", rows: " + std::to_string(rows) + " }";
  auto table = table_;
  std::vector<logging::Field> fields{PidField(pid), logging::Raw("resize_pty_request", size)};
  co_return co_await InDebugSpan("ombrix::-exec::resize_pty", std::move(fields),
      [](std::shared_ptr<ProcessTable> table, OmbrixPid pid, std::uint16_t rows,
         std::uint16_t cols) -> asio::awaitable<Result> {
        protocol::ResizePtyResponse response;
        auto record = table->Find(pid);
        if (!record) {
          OMBRIX_INFO(kTarget, "", {logging::Raw("error", "UnknownPid")});
          response.response = protocol::ResizePtyResponse::UnknownPid{true};
          co_return response;
        }
        if (!record->pty) {
          OMBRIX_INFO(kTarget, "", {logging::Raw("error", "NoPty")});
          response.response = protocol::ResizePtyResponse::NoPty{true};
          co_return response;
        }
        int error = 0;
        {
          auto guard = co_await record->pty->mutex.Lock();
          error = record->pty->control->Resize(rows, cols);
        }
        if (error) {
          auto message = ErrnoMessageOf(error);
          OMBRIX_INFO(kTarget, "", {logging::Raw("error", "Other(" + message.message + ")")});
          response.response = protocol::ResizePtyResponse::Errno{std::move(message)};
        } else {
          response.response = protocol::ResizePtyResponse::Ok{true};
        }
        co_return response;
      }(std::move(table), pid, rows, cols));
}

asio::awaitable<bool> ProcessService::KillProcessByPid(std::int64_t pid) {
  std::vector<logging::Field> fields{logging::Num("pid", pid)};
  co_return co_await InDebugSpan("ombrix::-exec::kill_process_by_pid", std::move(fields),
                                 [](std::int64_t pid) -> asio::awaitable<bool> {
                                   auto kill = [pid] { return KillProcessById(pid); };
                                   bool delivered = co_await lifecycle::RunBlocking(kill);
                                   OMBRIX_DEBUG(kTarget, "", {logging::Num("return", delivered)});
                                   co_return delivered;
                                 }(pid));
}

asio::awaitable<std::optional<bool>> ProcessService::TerminateProcessByPid(std::int64_t pid) {
  std::vector<logging::Field> fields{logging::Num("pid", pid)};
  co_return co_await InDebugSpan("ombrix::-exec::terminate_process_by_pid", std::move(fields),
                                 [](std::int64_t pid) -> asio::awaitable<std::optional<bool>> {
                                   auto terminate = [pid] { return TerminateProcessById(pid); };
                                   std::optional<bool> delivered = co_await lifecycle::RunBlocking(terminate);
                                   OMBRIX_DEBUG(kTarget, "", {logging::Raw("return", !delivered ? std::string("Unsupported")
                                                                                   : std::string("Delivered(") + (*delivered ? "true" : "false") + ")")});
                                   co_return delivered;
                                 }(pid));
}

asio::awaitable<std::vector<ProcessSnapshot>> ProcessService::ListProcesses() {
  std::vector<logging::Field> fields{};
  co_return co_await InDebugSpan("ombrix::-exec::list_processes", std::move(fields), []() -> asio::awaitable<std::vector<ProcessSnapshot>> {
    co_return co_await lifecycle::RunBlocking([] { return ReadAllProcesses(); });
  }());
}

asio::awaitable<std::optional<ProcessSnapshot>> ProcessService::ProcessInfo(std::int64_t pid) {
  std::vector<logging::Field> fields{logging::Num("pid", pid)};
  co_return co_await InDebugSpan("ombrix::-exec::process_info", std::move(fields),
                                 [](std::int64_t pid) -> asio::awaitable<std::optional<ProcessSnapshot>> {
                                   auto read = [pid] { return ReadProcess(pid); };
                                   auto snapshot = co_await lifecycle::RunBlocking(read);
                                   OMBRIX_DEBUG(kTarget, "", {logging::Raw("return", snapshot ? "Some(" + TextOf(*snapshot) + ")" : "None")});
                                   co_return snapshot;
                                 }(pid));
}

asio::awaitable<std::optional<std::vector<std::string>>> ProcessService::ProcessArguments(std::int64_t pid) {
  std::vector<logging::Field> fields{logging::Num("pid", pid)};
  co_return co_await InDebugSpan("ombrix::-exec::process_arguments", std::move(fields),
      [](std::int64_t pid) -> asio::awaitable<std::optional<std::vector<std::string>>> {
        auto read = [pid] { return ReadProcessArguments(pid); };
        auto arguments = co_await lifecycle::RunBlocking(read);
        OMBRIX_DEBUG(kTarget, "", {logging::Raw("return", arguments ? "Some(" + std::to_string(arguments->size()) + " arguments)" : "None")});
        co_return arguments;
      }(pid));
}

}  // namespace ombrix::service::processes
