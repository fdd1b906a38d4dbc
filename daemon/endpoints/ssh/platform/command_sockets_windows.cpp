#include "daemon/endpoints/ssh/platform/command_sockets.h"

#include "daemon/core/shared/platform/process_user_windows.h"
#include "daemon/endpoints/runtime/shared/ws_connection.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/foreign_post.h"
#include "kernel/runtime/scope.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <winsock2.h>
#include <windows.h>
#include <afunix.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <vector>

namespace app::daemon::endpoints::ssh::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = quill::runtime;
using Socket = asio::local::stream_protocol::socket;

namespace {

// The socket objects are Asio's on the runtime's reactor and are used on its thread alone: an IOCP
// socket is bound to its completion port once, for its whole life, and Asio's objects are not safe
// to share between threads.
rt::Context onReactor() { return rt::Context(app::daemon::endpoints::runtime::shared::ReactorDispatcher()); }

const std::vector<unsigned char>& ownUserSid() {
  static const std::vector<unsigned char> sid = app::daemon::shared::processUserSid(GetCurrentProcess());
  return sid;
}

}  // namespace

struct CommandClient::State {
  explicit State(Socket connected) : socket(std::move(connected)) {}
  Socket socket;
  rt::JobPtr pendingRead;  // the read waiting for the client, on the reactor thread only
  // Reads no longer wait for the client, once stopReading or shutdown has run.
  std::atomic<bool> waiting{true};
  std::atomic<bool> inputStopped{false};  // by stopReading
};

struct CommandListener::State {
  asio::local::stream_protocol::acceptor acceptor{rt::Reactor()};
  bool woken = false;  // on the reactor thread only
};

namespace {

// On the reactor thread: what the client has sent and not been read yet, without waiting for more;
// 0 once there is nothing, or the socket takes no more reads (it has been shut down).
size_t readWhatIsThere(Socket& socket, std::span<uint8_t> buffer) {
  boost::system::error_code error;
  const size_t queued = socket.available(error);
  if (error || queued == 0) return 0;
  const size_t n = socket.read_some(asio::buffer(buffer.data(), std::min(queued, buffer.size())), error);
  return error ? 0 : n;
}

// On the reactor thread. The wait for the client's bytes is a job of its own, so that stopReading can
// cancel that wait alone; a cancelled read takes none of the client's bytes, which stay queued for
// readWhatIsThere.
Task<size_t> readOnReactor(std::shared_ptr<CommandClient::State> state, std::span<uint8_t> buffer) {
  if (state->waiting) {
    size_t received = 0;
    bool ended = false;
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      state->pendingRead = scope.Launch([&]() -> Task<void> {
        if (!state->waiting) co_return;  // a stop that came before this read started
        try {
          received = co_await state->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), rt::use_task);
        } catch (const boost::system::system_error& failure) {
          if (failure.code() != asio::error::eof) throw;
          ended = true;
        }
      });
      co_return;
    });
    state->pendingRead = nullptr;
    co_await rt::EnsureActive();
    if (received > 0 || ended) co_return received;
  }
  co_return readWhatIsThere(state->socket, buffer);
}

// On the reactor thread: later reads take what is queued and then end.
void stopWaiting(CommandClient::State& state) {
  state.waiting = false;
  if (state.pendingRead) state.pendingRead->Cancel("The daemon stopped reading the client");
}

}  // namespace

bool CommandClient::isOwnUser() const {
  ULONG peer = 0;
  DWORD returned = 0;
  if (WSAIoctl(state_->socket.native_handle(), SIO_AF_UNIX_GETPEERPID, nullptr, 0, &peer, sizeof peer, &returned, nullptr,
               nullptr) != 0) {
    return false;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer);
  if (!process) return false;
  std::vector<unsigned char> sid = app::daemon::shared::processUserSid(process);
  CloseHandle(process);
  const std::vector<unsigned char>& own = ownUserSid();
  return !sid.empty() && !own.empty() && EqualSid(sid.data(), const_cast<unsigned char*>(own.data()));
}

Task<size_t> CommandClient::readSome(std::span<uint8_t> buffer) {
  auto read = [state = state_, buffer]() -> Task<size_t> { co_return co_await readOnReactor(state, buffer); };
  co_return co_await rt::WithContext(onReactor(), read);
}

bool CommandClient::stillReading() const { return state_->inputStopped; }

Task<void> CommandClient::write(std::span<const uint8_t> bytes) {
  auto send = [state = state_, bytes]() -> Task<void> {
    co_await asio::async_write(state->socket, asio::buffer(bytes.data(), bytes.size()), rt::use_task);
  };
  co_await rt::WithContext(onReactor(), send);
}

void CommandClient::stopReading() {
  rt::PostFromAnyThread(rt::Reactor(), [state = state_] {
    state->inputStopped = true;
    stopWaiting(*state);
  });
}

void CommandClient::shutdown() {
  rt::PostFromAnyThread(rt::Reactor(), [state = state_] {
    boost::system::error_code ignored;
    state->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    stopWaiting(*state);
  });
}

std::shared_ptr<CommandListener> CommandListener::open(const fs::path& path) {
  auto state = std::make_shared<State>();
  boost::system::error_code error;
  state->acceptor.open(asio::local::stream_protocol(), error);
  if (error) throw std::system_error(error, "socket " + path.string());
  return std::make_shared<CommandListener>(std::move(state));
}

void CommandListener::bind(const fs::path& path) {
  const std::string text = path.string();
  boost::system::error_code error;
  state_->acceptor.bind(asio::local::stream_protocol::endpoint(text), error);
  if (error) throw std::system_error(error, "bind " + text);
  state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::system_error(error, "listen " + text);
}

Task<std::shared_ptr<CommandClient>> CommandListener::accept() {
  auto acceptOne = [state = state_]() -> Task<std::shared_ptr<CommandClient>> {
    if (state->woken) co_return nullptr;
    Socket peer(rt::Reactor());
    try {
      co_await state->acceptor.async_accept(peer, rt::use_task);
    } catch (const boost::system::system_error&) {
      co_return nullptr;
    }
    co_return std::make_shared<CommandClient>(std::make_shared<CommandClient::State>(std::move(peer)));
  };
  co_return co_await rt::WithContext(onReactor(), acceptOne);
}

void CommandListener::wake() {
  rt::PostFromAnyThread(rt::Reactor(), [state = state_] {
    state->woken = true;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);  // a waiting accept ends with the close
  });
}

}  // namespace app::daemon::endpoints::ssh::platform
