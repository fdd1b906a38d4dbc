// The launcher's Unix-domain socket: owner-only, beside the launcher; the peer's credentials must
// be the agent's user and the pid its launch data states.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/bridge/forwarding.h"
#include "ombrix/service/bridge/listener.h"
#include "ombrix/transport/unix_listener.h"

namespace ombrix::bridge {

namespace asio = boost::asio;
using boost::system::error_code;
using Local = asio::local::stream_protocol;

class PendingListener {
 public:
  explicit PendingListener(transport::UnixAcceptor acceptor) : acceptor(std::move(acceptor)) {}
  transport::UnixAcceptor acceptor;
};

namespace {

constexpr std::string_view kUnixTarget = "ombrix_service::external_cli::unix";
using namespace asio::experimental::awaitable_operators;

struct Connection {
  explicit Connection(Local::socket accepted) : stream(std::move(accepted)), strand(stream.get_executor()) {}
  void EndSending(error_code& error) {
    stream.shutdown(Local::socket::shutdown_send, error);
    if (error == asio::error::not_connected) error.clear();
  }
  Local::socket stream;
  asio::strand<asio::any_io_executor> strand;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Reads the launch message and hands the command over; refuses a peer whose credentials do not
// match (another user, or a pid that the launch data does not state).
asio::awaitable<void> ServeConnection(ConnectionPtr connection, std::shared_ptr<ProcessQueue::Sender> processes,
                                      std::shared_ptr<lifecycle::Event> stop) {
  const transport::PeerCredentials peer = transport::PeerCredentialsOf(connection->stream.native_handle());
  std::optional<Launch> launch;
  try {
    if (peer.uid != ::geteuid()) throw BridgeProtocolError("the peer runs as another user (uid " + std::to_string(peer.uid) + ")");
    auto first = co_await (ReadFrame(connection->stream) || stop->Wait());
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

}  // namespace

std::filesystem::path OwnExecutable(std::error_code& error) { return std::filesystem::read_symlink("/proc/self/exe", error); }

BoundListener BindListener(const asio::any_io_executor& strand, const std::string& launcher) {
  try {
    return {std::make_shared<PendingListener>(transport::BindOwnerOnlyUnixListener(strand, SocketPathOf(launcher))),
            std::nullopt};
  } catch (const std::system_error& error) {
    return {nullptr, lifecycle::IoError(error.code().value(), error.what())};
  }
}

// Starts accepting on a socket bound already (on the blocking pool).
std::shared_ptr<ProcessQueue::Receiver> Listen(std::shared_ptr<PendingListener> listener, const std::string& launcher,
                                               std::shared_ptr<lifecycle::Event> stop) {
  const std::string socket_path = SocketPathOf(launcher);
  OMBRIX_INFO(kUnixTarget, "Listening for external cli connections on socket " + socket_path);
  auto executor = listener->acceptor.get_executor();
  auto [sender, receiver] = ProcessQueue::Create(1);
  asio::co_spawn(lifecycle::InCurrentSpan(executor),
                 AcceptLoop(std::move(listener->acceptor), socket_path, std::move(sender), stop), lifecycle::PanicOnFailure);
  return receiver;
}

}  // namespace ombrix::bridge
