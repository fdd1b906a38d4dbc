#include "ombrix/service/bridge/bridge_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/bridge/launcher.h"
#include "ombrix/transport/os_error.h"
#include "ombrix/transport/unix_listener.h"

namespace ombrix::bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using Local = asio::local::stream_protocol;
using service::PathFailure;

namespace {

constexpr std::string_view kUnixTarget = "ombrix_service::external_cli::unix";
constexpr std::string_view kBridgeTarget = "ombrix_service::external_cli";
constexpr std::string_view kProcessesTarget = "ombrix_service::processes";
constexpr std::string_view kDefinition = "ombrix_service::processes::definition";

using ProcessQueue = lifecycle::BoundedQueue<ExternalCliProcess>;
using namespace asio::experimental::awaitable_operators;

std::string Key(const std::string& path) {
  std::string key = fs::path(path).lexically_normal().string();
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

struct Connection {
  explicit Connection(Local::socket accepted) : socket(std::move(accepted)), strand(socket.get_executor()) {}
  Local::socket socket;
  asio::strand<asio::any_io_executor> strand;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The next frame's payload; none at a clean end of the stream (at a frame boundary).
asio::awaitable<std::optional<std::string>> ReadFrame(Connection& connection) {
  unsigned char header[4];
  error_code error;
  std::size_t got = co_await asio::async_read(connection.socket, asio::buffer(header),
                                              asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof && got == 0) co_return std::nullopt;
  if (error == asio::error::eof) throw BridgeProtocolError("bytes remaining on stream");
  if (error) throw BridgeProtocolError(transport::ErrorCodeText(error));
  std::string payload(FrameLength(header), '\0');
  co_await asio::async_read(connection.socket, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) throw BridgeProtocolError("bytes remaining on stream");
  if (error) throw BridgeProtocolError(transport::ErrorCodeText(error));
  co_return payload;
}

asio::awaitable<void> ForwardMessagesToExternalCli(ConnectionPtr connection, std::shared_ptr<ToCommandQueue::Receiver> to) {
  try {
    while (auto message = co_await to->Receive()) {
      OMBRIX_TRACE("ombrix::-ext_cli", "Forwarding message to external cli: " + DebugText(*message));
      std::string frame = Frame(Encode(*message));
      error_code error;
      co_await asio::async_write(connection->socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
      if (error) throw BridgeProtocolError(transport::ErrorCodeText(error));
    }
    error_code error;
    connection->socket.shutdown(Local::socket::shutdown_send, error);
    if (error && error != asio::error::not_connected) throw BridgeProtocolError(transport::ErrorCodeText(error));
  } catch (const BridgeProtocolError& error) {
    OMBRIX_WARN(kBridgeTarget, "Failed to forward messages to external cli.", {logging::Str("error", error.what())});
  }
}

asio::awaitable<void> ForwardMessagesFromExternalCli(ConnectionPtr connection,
                                                     std::shared_ptr<FromCommandQueue::Sender> from) {
  try {
    while (auto payload = co_await ReadFrame(*connection)) {
      auto message = DecodeFromCommand(*payload);
      if (std::holds_alternative<Launch>(message)) throw BridgeProtocolError("Launch message should be sent only once");
      auto subsequent = std::get<SubsequentMessage>(std::move(message));
      const bool sent = co_await from->Send(std::move(subsequent));
      if (!sent)
        throw BridgeProtocolError("Failed to send message from external cli: channel closed");
    }
  } catch (const BridgeProtocolError& error) {
    OMBRIX_WARN(kBridgeTarget, "Failed to forward messages from external cli.", {logging::Str("error", error.what())});
  }
}

// Reads the launch message and hands the command over; refuses a peer whose credentials do not
// match (another user, or a pid that the launch data does not state).
asio::awaitable<void> ServeConnection(ConnectionPtr connection, std::shared_ptr<ProcessQueue::Sender> processes,
                                      std::shared_ptr<lifecycle::Event> stop) {
  const transport::PeerCredentials peer = transport::PeerCredentialsOf(connection->socket.native_handle());
  std::optional<Launch> launch;
  try {
    if (peer.uid != ::geteuid()) throw BridgeProtocolError("the peer runs as another user (uid " + std::to_string(peer.uid) + ")");
    auto first = co_await (ReadFrame(*connection) || stop->Wait());
    if (first.index() == 1) co_return;
    auto payload = std::get<0>(std::move(first));
    if (!payload) throw BridgeProtocolError("First message from the external cli was None");
    auto message = DecodeFromCommand(*payload);
    if (!std::holds_alternative<Launch>(message))
      throw BridgeProtocolError("First message from the external cli was not a Launch message");
    launch = std::get<Launch>(std::move(message));
    if (launch->pid != peer.pid)
      throw BridgeProtocolError("the launch data names pid " + std::to_string(launch->pid) + " but the peer is pid " +
                                std::to_string(peer.pid));
  } catch (const BridgeProtocolError& error) {
    OMBRIX_WARN(kUnixTarget, "Could not read launch data from socket.", {logging::Str("error", error.what())});
    co_return;
  }
  auto [to_sender, to_receiver] = ToCommandQueue::Create(1);
  auto [from_sender, from_receiver] = FromCommandQueue::Create(1);
  auto executor = lifecycle::InCurrentSpan(connection->strand);
  asio::co_spawn(executor, ForwardMessagesToExternalCli(connection, std::move(to_receiver)), lifecycle::PanicOnFailure);
  asio::co_spawn(executor, ForwardMessagesFromExternalCli(connection, std::move(from_sender)), lifecycle::PanicOnFailure);
  ExternalCliProcess process{std::move(*launch), std::move(to_sender), std::move(from_receiver)};
  const bool sent = co_await processes->Send(std::move(process));
  if (!sent)
    OMBRIX_WARN(kUnixTarget, "failed to send process to channel", {logging::Str("error", "channel closed")});
}

// Accepts until `stop` is set; then removes the socket file. Each connection's launch message is read
// in a task of its own, so a connection that sends nothing holds up neither others nor the stop.
asio::awaitable<void> AcceptLoop(transport::UnixAcceptor listener, std::string socket_path,
                                 std::shared_ptr<ProcessQueue::Sender> processes, std::shared_ptr<lifecycle::Event> stop) {
  for (;;) {
    error_code error;
    Local::socket socket(listener.get_executor());
    auto outcome = co_await (stop->Wait() || listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, error)));
    if (outcome.index() == 0) break;
    if (error) {
      OMBRIX_WARN(kUnixTarget, "Failed to accept connection for socket " + socket_path,
                  {logging::Str("error", transport::ErrorCodeText(error))});
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(lifecycle::InCurrentSpan(connection->strand), ServeConnection(connection, processes, stop),
                   lifecycle::PanicOnFailure);
  }
  listener.close();
  // Gone already when the launcher's own directory was removed with it.
  auto remove = [socket_path] { return ::unlink(socket_path.c_str()) == 0 || errno == ENOENT ? 0 : errno; };
  if (int failed = co_await lifecycle::RunBlocking(remove))
    OMBRIX_WARN(kUnixTarget, "Failed to remove socket file after stopped listening.",
                {logging::Str("error", logging::OsErrorText(failed))});
}

// Starts accepting on a socket bound already (on the blocking pool).
std::shared_ptr<ProcessQueue::Receiver> Listen(transport::UnixAcceptor listener, const std::string& launcher,
                                               std::shared_ptr<lifecycle::Event> stop) {
  const std::string socket_path = SocketPathOf(launcher);
  OMBRIX_INFO(kUnixTarget, "Listening for external cli connections on socket " + socket_path);
  auto executor = listener.get_executor();
  auto [sender, receiver] = ProcessQueue::Create(1);
  asio::co_spawn(lifecycle::InCurrentSpan(executor), AcceptLoop(std::move(listener), socket_path, std::move(sender), stop),
                 lifecycle::PanicOnFailure);
  return receiver;
}

// Runs `call` on the blocking pool inside the caller's span, so that its log lines read as before.
template <class Call>
auto RunBlockingInSpan(Call call) -> asio::awaitable<std::invoke_result_t<Call>> {
  struct Entered {
    std::shared_ptr<const logging::Span::Data> previous;
    ~Entered() { logging::SwapCurrentSpan(std::move(previous)); }
  };
  auto task = [call = std::move(call), span = logging::CurrentSpan()]() mutable {
    Entered entered{logging::SwapCurrentSpan(span)};
    return call();
  };
  co_return co_await lifecycle::RunBlocking(std::move(task));
}

}  // namespace

struct ExternalCliBridge::Registry {
  std::mutex mutex;
  std::unordered_map<std::int64_t, ExternalCliProcess> processes;

  void Insert(ExternalCliProcess process) {
    std::optional<ExternalCliProcess> replaced;  // released outside the lock
    std::lock_guard lock(mutex);
    auto [slot, fresh] = processes.try_emplace(process.launch_data.pid);
    if (!fresh) replaced = std::move(slot->second);
    slot->second = std::move(process);
  }
};

namespace {

// Registers every connected command before its launch data goes to the creating call, so that a
// client that attaches as soon as it hears of it finds it. Once nobody reads the launches, the
// listener's channel is closed: later commands are refused, and those queued already are still
// registered, unannounced.
asio::awaitable<void> RegisterLaunches(std::shared_ptr<ProcessQueue::Receiver> accepted,
                                       std::shared_ptr<ExternalCliBridge::Registry> registry,
                                       std::shared_ptr<LaunchQueue::Sender> launches) {
  for (;;) {
    auto process = co_await accepted->Receive();
    if (!process) break;
    Launch copy = process->launch_data;
    registry->Insert(std::move(*process));
    if (!launches) continue;
    const bool sent = co_await launches->Send(std::move(copy));
    if (sent) continue;
    launches.reset();
    accepted->Close();
  }
}

}  // namespace

ExternalCliBridge::ExternalCliBridge(std::shared_ptr<service::ExternalCliDirectory> directory, fs::path executable)
    : directory_(std::move(directory)), executable_(std::move(executable)), processes_(std::make_shared<Registry>()) {}

ExternalCliBridge::~ExternalCliBridge() = default;

namespace {

std::string FailureText(const lifecycle::IoError& error, const std::string& path) {
  return "Err((" + error.DebugForm() + ", " + logging::DebugQuote(path) + "))";
}

std::string LaunchText(const Launch& launch) {
  std::string args;
  for (const auto& arg : launch.args) args += (args.empty() ? "" : ", ") + logging::DebugQuote(arg);
  return "ExternalCliLaunch { pid: " + std::to_string(launch.pid) + ", exe_name: " + logging::DebugQuote(launch.exe_name) +
         ", workdir: " + logging::DebugQuote(launch.workdir) + ", args: [" + args + "], environment: {..} }";
}

}  // namespace

asio::awaitable<std::variant<ExternalCliBridge::Created, PathFailure>> ExternalCliBridge::Create(
    std::string file_prefix, std::optional<std::string> exact_name) {
  auto executor = lifecycle::WithoutSpan(co_await asio::this_coro::executor);
  auto span = logging::CategorySpanIfEnabled(logging::Level::Debug, "ombrix::-ext_cli::create_external_cli", kProcessesTarget,
                                     {logging::Str("file_prefix", file_prefix),
                                      logging::Raw("exact_name", exact_name ? "Some(" + logging::DebugQuote(*exact_name) + ")" : "None")});
  auto body = [](ExternalCliBridge* self, asio::any_io_executor executor, std::string file_prefix,
                 std::optional<std::string> exact_name) -> asio::awaitable<std::variant<Created, PathFailure>> {
    auto outcome = co_await self->CreateLauncher(executor, std::move(file_prefix), std::move(exact_name));
    if (logging::Enabled(logging::Level::Debug, kProcessesTarget)) {
      std::string text = std::holds_alternative<Created>(outcome)
                             ? "Ok((" + logging::DebugQuote(std::get<Created>(outcome).launcher) + ", Receiver { .. }))"
                             : FailureText(std::get<PathFailure>(outcome).error, std::get<PathFailure>(outcome).path);
      OMBRIX_DEBUG(kProcessesTarget, "", {logging::Raw("return", text)});
    }
    co_return outcome;
  };
  co_return co_await lifecycle::InSpan(std::move(span), body(this, executor, std::move(file_prefix), std::move(exact_name)));
}

// The file work of a creation: the directory, the launcher and its socket's bind. Blocking.
std::variant<ExternalCliBridge::Prepared, PathFailure> ExternalCliBridge::PrepareLauncher(
    const asio::any_io_executor& strand, const std::string& file_prefix, const std::optional<std::string>& exact_name) {
  auto directory = directory_->GetOrCreate(executable_);
  if (auto* failure = std::get_if<PathFailure>(&directory)) return std::move(*failure);
  std::error_code ec;
  const fs::path agent = executable_.empty() ? fs::read_symlink("/proc/self/exe", ec) : executable_;
  if (ec) return PathFailure{lifecycle::IoError(ec.value(), logging::OsErrorText(ec.value())), ""};
  auto written = WriteLauncher(agent, std::get<fs::path>(directory), file_prefix, exact_name);
  if (auto* failure = std::get_if<PathFailure>(&written)) return std::move(*failure);
  Prepared prepared{std::get<std::string>(written), std::nullopt, std::nullopt};
  try {
    prepared.listener.emplace(transport::BindOwnerOnlyUnixListener(strand, SocketPathOf(prepared.launcher)));
  } catch (const std::system_error& error) {
    prepared.listen_failure.emplace(error.code().value(), error.what());
  }
  return prepared;
}

asio::awaitable<std::variant<ExternalCliBridge::Created, PathFailure>> ExternalCliBridge::CreateLauncher(
    asio::any_io_executor executor, std::string file_prefix, std::optional<std::string> exact_name) {
  // Writing the launcher and binding its socket wait for the disk: done on the blocking pool, so
  // that a slow file system holds up this call only, not the connection's loop.
  asio::any_io_executor strand = asio::make_strand(executor);
  auto prepare = [this, strand, &file_prefix, &exact_name] { return PrepareLauncher(strand, file_prefix, exact_name); };
  auto prepared = co_await RunBlockingInSpan(prepare);
  if (auto* failure = std::get_if<PathFailure>(&prepared)) co_return std::move(*failure);
  auto& ready = std::get<Prepared>(prepared);
  if (ready.listen_failure) {
    OMBRIX_WARN(kDefinition, std::string("Socket listen error, ") + ready.listen_failure->what());
    co_return PathFailure{std::move(*ready.listen_failure), ready.launcher};
  }
  auto stop = std::make_shared<lifecycle::Event>();
  auto accepted = Listen(std::move(*ready.listener), ready.launcher, stop);
  {
    std::lock_guard lock(launchers_mutex_);
    launchers_[Key(ready.launcher)] = LauncherEntry{stop, exact_name.has_value()};
  }
  auto [launch_sender, launch_receiver] = LaunchQueue::Create(1);
  asio::co_spawn(lifecycle::InCurrentSpan(executor), RegisterLaunches(std::move(accepted), processes_, std::move(launch_sender)),
                 lifecycle::PanicOnFailure);
  co_return Created{ready.launcher, std::move(launch_receiver)};
}

asio::awaitable<std::optional<lifecycle::IoError>> ExternalCliBridge::Remove(std::string launcher) {
  auto span = logging::CategorySpanIfEnabled(logging::Level::Debug, "ombrix::-ext_cli::remove_external_cli", kProcessesTarget,
                                     {logging::Str("path", launcher)});
  auto body = [](ExternalCliBridge* self, std::string launcher) -> asio::awaitable<std::optional<lifecycle::IoError>> {
    auto failure = co_await self->RemoveLauncher(std::move(launcher));
    OMBRIX_DEBUG(kProcessesTarget, "", {logging::Raw("return", failure ? "Err(" + failure->DebugForm() + ")" : "Ok(())")});
    co_return failure;
  };
  co_return co_await lifecycle::InSpan(std::move(span), body(this, std::move(launcher)));
}

namespace {

// Deletes a launcher (with its own directory). Blocking: remove_all walks the directory.
std::optional<lifecycle::IoError> DeleteLauncherFiles(const fs::path& path, bool in_own_directory) {
  std::error_code ec;
  if (in_own_directory && path.has_parent_path()) {
    // The stopped listener unlinks its socket on another thread, possibly while remove_all walks the
    // directory; an entry gone under the walk is no failure, so the walk is made once more.
    for (int walk = 0; walk < 2; ++walk) {
      ec.clear();
      fs::remove_all(path.parent_path(), ec);  // a link in its place is removed, not followed
      if (ec != std::errc::no_such_file_or_directory) break;
    }
  } else if (!fs::remove(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return lifecycle::IoError(ec.value(), logging::OsErrorText(ec.value()));
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<lifecycle::IoError>> ExternalCliBridge::RemoveLauncher(std::string launcher) {
  std::optional<LauncherEntry> entry;
  {
    std::lock_guard lock(launchers_mutex_);
    auto found = launchers_.find(Key(launcher));
    if (found != launchers_.end()) {
      entry = std::move(found->second);
      launchers_.erase(found);
    }
  }
  if (!entry) co_return lifecycle::IoError(0, "External CLI path not registered");
  entry->stop->Set();
  auto remove = [path = fs::path(launcher), own = entry->in_own_directory] { return DeleteLauncherFiles(path, own); };
  co_return co_await RunBlockingInSpan(remove);
}

std::optional<ExternalCliProcess> ExternalCliBridge::Lookup(std::int64_t pid) {
  auto span = logging::CategorySpanIfEnabled(logging::Level::Debug, "ombrix::-ext_cli::lookup_external_cli_process", kProcessesTarget,
                                     {logging::Num("pid", pid)});
  std::optional<logging::SpanGuard> entered;
  if (span) entered.emplace(*span);
  std::optional<ExternalCliProcess> found;
  {
    std::lock_guard lock(processes_->mutex);
    auto entry = processes_->processes.find(pid);
    if (entry != processes_->processes.end()) {
      found = std::move(entry->second);
      processes_->processes.erase(entry);
    }
  }
  OMBRIX_DEBUG(kProcessesTarget, "",
               {logging::Raw("return", found ? "Some(ExternalCliProcess { launch_data: " + LaunchText(found->launch_data) +
                                                   ", messages_to: Sender { .. }, messages_from: Receiver { .. } })"
                                             : std::string("None"))});
  return found;
}

void ExternalCliBridge::RemoveLaunchers() {
  std::lock_guard lock(launchers_mutex_);
  for (const auto& [path, entry] : launchers_) {
    entry.stop->Set();
    OMBRIX_WARN(kProcessesTarget, "cleaning not properly removed external cli file: " + logging::DebugQuote(path));
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      OMBRIX_ERROR(kProcessesTarget, "failed to remove external cli file: " + logging::DebugQuote(path));
      continue;
    }
    if (entry.in_own_directory && fs::path(path).has_parent_path() && !fs::remove(fs::path(path).parent_path(), ec))
      OMBRIX_ERROR(kProcessesTarget, "failed to remove external cli directory: " + logging::DebugQuote(path));
  }
}

}  // namespace ombrix::bridge
