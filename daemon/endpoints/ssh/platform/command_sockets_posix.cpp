#include "daemon/endpoints/ssh/platform/command_sockets.h"

#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace app::daemon::endpoints::ssh::platform {

namespace fs = std::filesystem;
namespace rt = quill::runtime;

namespace {

[[noreturn]] void throwSystemError(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Waits on the reactor until `fd` is readable (or has hung up); a failed wait throws. The descriptor
// stays open and its blocking mode as it was.
Task<void> awaitReadable(int fd) {
  boost::asio::posix::stream_descriptor watched(rt::Reactor(), fd);
  struct Release {
    boost::asio::posix::stream_descriptor& watched;
    ~Release() { watched.release(); }
  } release{watched};
  co_await watched.async_wait(boost::asio::posix::stream_descriptor::wait_read, rt::use_task);
}

// Writes to one client on the reactor. It has a descriptor of its own (a duplicate of the client's),
// so that the reactor's waits for the client's input and these writes never share a registration.
class ClientWriter {
 public:
  explicit ClientWriter(int client) : socket_(rt::Reactor()) {
    const int own = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throwSystemError("dup");
    socket_.assign(boost::asio::local::stream_protocol(), own);
  }
  // The registration is removed before the duplicate is closed: the client's own descriptor keeps the
  // socket open, and epoll drops an entry by itself only once no descriptor refers to the socket. A
  // left entry would report the client's events for whatever reuses the duplicate's number.
  ~ClientWriter() {
    boost::system::error_code ignored;
    ::close(socket_.release(ignored));
  }
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;
  Task<void> send(std::span<const uint8_t> bytes) {
    co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), rt::use_task);
  }

 private:
  boost::asio::local::stream_protocol::socket socket_;
};

}  // namespace

struct CommandClient::State {
  explicit State(int descriptor) : fd(descriptor) {}
  ~State() {
    writer.reset();
    ::close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const int fd;
  std::unique_ptr<ClientWriter> writer;  // made at the first write, by the one task that writes
};

struct CommandListener::State {
  ~State() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::atomic<bool> woken{false};
};

bool CommandClient::isOwnUser() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(state_->fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

Task<size_t> CommandClient::readSome(std::span<uint8_t> buffer) {
  while (true) {
    co_await awaitReadable(state_->fd);  // no thread is held while the client sends nothing
    const ssize_t n = ::read(state_->fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) throwSystemError("read");
    co_return static_cast<size_t>(n);
  }
}

bool CommandClient::stillReading() const {
  pollfd state{state_->fd, POLLRDHUP, 0};
  if (::poll(&state, 1, 0) < 0) return false;
  return !(state.revents & (POLLHUP | POLLERR));
}

Task<void> CommandClient::write(std::span<const uint8_t> bytes) {
  if (!state_->writer) state_->writer = std::make_unique<ClientWriter>(state_->fd);
  co_await state_->writer->send(bytes);
}

void CommandClient::stopReading() { ::shutdown(state_->fd, SHUT_RD); }

void CommandClient::shutdown() {
  state_->writer.reset();
  ::shutdown(state_->fd, SHUT_RDWR);
}

std::shared_ptr<CommandListener> CommandListener::open(const fs::path& path) {
  auto state = std::make_shared<State>();
  state->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->fd < 0) throwSystemError("socket " + path.string());
  return std::make_shared<CommandListener>(std::move(state));
}

void CommandListener::bind(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(state_->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throwSystemError("bind " + text);
  if (::listen(state_->fd, SOMAXCONN) != 0) throwSystemError("listen " + text);
}

Task<std::shared_ptr<CommandClient>> CommandListener::accept() {
  while (!state_->woken) {
    try {
      co_await awaitReadable(state_->fd);
    } catch (const boost::system::system_error&) {
      co_return nullptr;
    }
    if (state_->woken) co_return nullptr;
    const int client = ::accept4(state_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) co_return std::make_shared<CommandClient>(std::make_shared<CommandClient::State>(client));
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) co_return nullptr;
  }
  co_return nullptr;
}

void CommandListener::wake() {
  state_->woken = true;
  // A shut-down listening socket reads as hung up: a waiting accept wakes and finds it woken.
  ::shutdown(state_->fd, SHUT_RDWR);
}

}  // namespace app::daemon::endpoints::ssh::platform
