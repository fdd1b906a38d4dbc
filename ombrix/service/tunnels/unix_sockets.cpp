#include "ombrix/service/tunnels/unix_sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tunnels/forwarding_error.h"
#include "ombrix/transport/unix_listener.h"

namespace ombrix::service::tunnels {

namespace asio = boost::asio;
using boost::system::error_code;
using Local = asio::local::stream_protocol;
using lifecycle::IoError;

namespace {

constexpr std::string_view kDefinition = "ombrix_service::unix_sockets::definition";
constexpr std::string_view kService = "ombrix_service::unix_sockets";
constexpr int kTemporaryRetries = 10;

std::string Quoted(const std::string& path) { return logging::DebugQuote(path); }

IoError IoErrorOf(const std::system_error& error) { return IoError(error.code().value(), error.what()); }

struct Connection {
  explicit Connection(Local::socket accepted) : socket(std::move(accepted)), strand(socket.get_executor()) {}
  Local::socket socket;
  asio::strand<asio::any_io_executor> strand;
  std::string name;
};

}  // namespace

struct UnixSocketRegistry::Listener {
  Listener(asio::any_io_executor executor, transport::UnixAcceptor bound, std::string at)
      : strand(asio::make_strand(executor)), acceptor(std::move(bound)), path(std::move(at)) {}
  asio::strand<asio::any_io_executor> strand;
  transport::UnixAcceptor acceptor;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;  // 0 for an abstract name: no file to remove
  std::size_t users = 0;

  std::string Text() const {
    return "UnixListener { fd: " + std::to_string(const_cast<transport::UnixAcceptor&>(acceptor).native_handle()) +
           ", local: " + Quoted(path) + " }";
  }
  // Removes the socket file when it is still the one this listener made.
  void RemoveFile() const {
    struct stat now {};
    if (inode == 0 || ::lstat(path.c_str(), &now) != 0) return;
    if (now.st_dev == device && now.st_ino == inode) ::unlink(path.c_str());
  }
};

// A call's hold on a listener; the last one closes the listener and removes its file.
class UnixSocketRegistry::Lease {
 public:
  Lease(std::shared_ptr<UnixSocketRegistry> registry, std::string key, std::shared_ptr<Listener> listener)
      : registry_(std::move(registry)), key_(std::move(key)), listener_(std::move(listener)) {}
  ~Lease() { registry_->Release(key_); }
  const std::shared_ptr<Listener>& listener() const { return listener_; }

 private:
  std::shared_ptr<UnixSocketRegistry> registry_;
  std::string key_;
  std::shared_ptr<Listener> listener_;
};

std::size_t UnixSocketRegistry::size() const {
  auto lock = mutex_.LockBlocking("count_unix_listeners");
  return listeners_.size();
}

std::variant<std::shared_ptr<UnixSocketRegistry::Lease>, IoError> UnixSocketRegistry::Obtain(
    const asio::any_io_executor& executor, const std::string& path, bool force_unique) {
  OMBRIX_TRACE(kDefinition, "Going to get or create a unix socket listener for " + Quoted(path));
  if (path.empty()) return IoError(ENOENT, logging::OsErrorText(ENOENT));
  const std::string key = PathKey(path);
  std::shared_ptr<Listener> listener;
  {
    auto lock = mutex_.LockBlocking("obtain_unix_listener");
    auto found = listeners_.find(key);
    if (found != listeners_.end()) {
      if (force_unique) return IoError(EEXIST, "force_unique = true");
      listener = found->second;
    } else {
      try {
        listener = std::make_shared<Listener>(executor, transport::BindOwnerOnlyUnixListener(executor, path), path);
      } catch (const std::system_error& error) {
        return IoErrorOf(error);
      }
      struct stat made {};
      if (path.front() != '\0' && ::lstat(path.c_str(), &made) == 0) {
        listener->device = made.st_dev;
        listener->inode = made.st_ino;
      }
      listeners_.emplace(key, listener);
    }
    ++listener->users;
  }
  return std::make_shared<Lease>(shared_from_this(), key, std::move(listener));
}

void UnixSocketRegistry::Release(const std::string& key) {
  std::shared_ptr<Listener> closed;
  {
    auto lock = mutex_.LockBlocking("release_unix_listener");
    auto found = listeners_.find(key);
    if (found == listeners_.end() || --found->second->users > 0) return;
    closed = std::move(found->second);
    listeners_.erase(found);
    // Under the lock: a new bind of this path must not meet the old file.
    closed->RemoveFile();
  }
  // The acceptor is closed on its strand, where the accept tasks use it.
  asio::post(closed->strand, [closed] {
    error_code ignored;
    closed->acceptor.close(ignored);
  });
}

namespace {

asio::awaitable<void> TransmitFromRemoteSocket(std::shared_ptr<Connection> connection,
                                               std::shared_ptr<FromSocketQueue::Sender> from_socket,
                                               std::shared_ptr<void> lease) {
  std::vector<std::uint8_t> buffer(kUnixReadBuffer, 0);
  const std::string& name = connection->name;
  for (;;) {
    error_code error;
    std::size_t n = co_await connection->socket.async_read_some(asio::buffer(buffer),
                                                                asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof || (!error && n == 0)) {
      OMBRIX_TRACE(kDefinition, "Received eof from the remote socket " + name);
      break;
    }
    if (error) {
      OMBRIX_INFO(kDefinition, "Received an error " + ErrorText(error) + " during reading " + name);
      break;
    }
    FromSocket chunk = protocol::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    const bool sent = co_await from_socket->Send(std::move(chunk));
    if (!sent) {
      OMBRIX_INFO(kDefinition, "The channel for transmitting from the remote socket " + name + " is closed");
      break;
    }
    OMBRIX_TRACE(kDefinition, "Transmitted " + std::to_string(n) + " bytes from the remote socket " + name + " into the channel");
  }
  OMBRIX_DEBUG(kDefinition, "Closing the channel for transmitting from the remote socket " + name);
  // The hold on the listener goes before the channel ends, so the end of the call's stream means it
  // has gone.
  lease.reset();
  from_socket.reset();
}

asio::awaitable<void> TransmitIntoRemoteSocket(std::shared_ptr<Connection> connection,
                                               std::shared_ptr<IntoSocketQueue::Receiver> into_socket,
                                               std::shared_ptr<void> lease) {
  const std::string& name = connection->name;
  while (auto chunk = co_await into_socket->Receive()) {
    if (chunk->empty()) continue;
    error_code error;
    std::size_t written = co_await asio::async_write(connection->socket, asio::buffer(*chunk),
                                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      OMBRIX_INFO(kDefinition, "Received an error " + ErrorText(error) + " during writing " +
                                   std::to_string(chunk->size() - written) + " bytes into " + name);
      continue;
    }
    OMBRIX_TRACE(kDefinition, "Transmitted " + std::to_string(written) + " bytes from the channel into the remote socket " + name);
  }
  OMBRIX_DEBUG(kDefinition, "Closing the transmitter into the remote socket " + name);
  lease.reset();  // before the peer can read the end of its input
  error_code error;
  connection->socket.shutdown(Local::socket::shutdown_send, error);
  if (error && error != asio::error::not_connected)
    OMBRIX_WARN(kDefinition, "Receive an error " + ErrorText(error) +
                                 " during closing the transmitter into the remote socket " + name);
}

// Waits for one connection of another's own user, until the call stops reading (from_socket's
// receiver gone); then serves it with the two pumps, which keep the call's hold on the listener.
asio::awaitable<void> AcceptUnixConnection(std::shared_ptr<UnixSocketRegistry::Listener> listener,
                                           std::shared_ptr<void> lease,
                                           std::shared_ptr<FromSocketQueue::Sender> from_socket,
                                           std::shared_ptr<IntoSocketQueue::Receiver> into_socket) {
  using namespace asio::experimental::awaitable_operators;
  const uid_t own = ::geteuid();
  for (;;) {
    error_code error;
    Local::socket socket(listener->strand.get_inner_executor());
    auto outcome = co_await (from_socket->ReceiverGone() ||
                             listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error)));
    if (outcome.index() == 0) co_return;
    if (error) {
      std::string text = ErrorText(error);
      OMBRIX_INFO(kDefinition, "Received an error " + text + " during accepting a connection from " + listener->Text());
      FromSocket failure = AcceptFailure{text};
      const bool sent = co_await from_socket->Send(std::move(failure));
      if (!sent)
        OMBRIX_DEBUG(kDefinition, "Failed to report the error due to another error: channel closed");
      co_return;
    }
    const uid_t peer = transport::PeerCredentialsOf(socket.native_handle()).uid;
    if (peer != own) {
      OMBRIX_WARN(kDefinition, "Refused a connection of another user on " + Quoted(listener->path),
                  {logging::Num("uid", static_cast<long long>(peer))});
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->name = "UnixStream { fd: " + std::to_string(connection->socket.native_handle()) + ", local: " +
                       Quoted(listener->path) + " }";
    OMBRIX_DEBUG(kDefinition, "Received a connection from " + connection->name);
    auto executor = lifecycle::InCurrentSpan(connection->strand);
    asio::co_spawn(executor, TransmitFromRemoteSocket(connection, std::move(from_socket), lease), lifecycle::PanicOnFailure);
    asio::co_spawn(executor, TransmitIntoRemoteSocket(connection, std::move(into_socket), std::move(lease)),
                   lifecycle::PanicOnFailure);
    co_return;
  }
}

}  // namespace

asio::awaitable<std::variant<UnixSocketListening, IoError>> UnixSocketRegistry::Listen(UnixSocketPlace place) {
  if (auto refused = platform::LocalSocketsRefusal(host_)) co_return std::move(*refused);
  auto executor = lifecycle::WithoutSpan(co_await asio::this_coro::executor);
  std::shared_ptr<Lease> lease;
  std::string path;
  int attempts_left = kTemporaryRetries;
  for (;;) {
    path = ResolveSocketPath(place);
    const bool temporary = std::holds_alternative<TemporaryPath>(place);
    // The bind (and the stat after it) on the blocking pool: a path on a hung mount holds up this call only.
    auto obtain = [this, &executor, &path, temporary] { return Obtain(executor, path, temporary); };
    auto obtained = co_await lifecycle::RunBlocking(obtain);
    if (auto* held = std::get_if<std::shared_ptr<Lease>>(&obtained)) {
      lease = std::move(*held);
      break;
    }
    auto& error = std::get<IoError>(obtained);
    const bool collision = error.error_number() == EADDRINUSE || error.error_number() == EEXIST;
    if (!temporary || !collision) co_return error;
    OMBRIX_TRACE(kDefinition, "Failed to listen on " + Quoted(path) + " due to " + error.what() +
                                  ". Attempts remain: " + std::to_string(attempts_left));
    if (attempts_left == 0) co_return error;
    --attempts_left;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  auto listener = lease->listener();
  OMBRIX_TRACE(kDefinition, "Accepting connection on " + listener->Text());
  auto [from_sender, from_receiver] = FromSocketQueue::Create(1);
  auto [into_sender, into_receiver] = IntoSocketQueue::Create(1);
  asio::co_spawn(lifecycle::InCurrentSpan(listener->strand),
                 AcceptUnixConnection(listener, std::move(lease), std::move(from_sender), std::move(into_receiver)),
                 lifecycle::PanicOnFailure);
  co_return UnixSocketListening{path, std::move(from_receiver), std::move(into_sender)};
}

}  // namespace ombrix::service::tunnels
