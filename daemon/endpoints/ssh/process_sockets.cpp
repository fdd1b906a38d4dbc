#include "daemon/endpoints/ssh/process_sockets.h"

#include "applib/logger/logger.h"
#include "applib/network/uds.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

namespace app::daemon::endpoints::ssh {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::openssh::impl::Chunk;
using app::daemon::openssh::impl::OpenSshProcess;

namespace {

// Made before main: made at its first use, on a pool thread, it would stay on that thread's heap.
const auto kSocketsLogger = app::logger::taggedLogger("ProcessSocketManager");
const std::shared_ptr<app::logger::TaggedLogger>& socketsLog() { return kSocketsLogger; }

std::exception_ptr systemError(const std::string& what) {
  return std::make_exception_ptr(std::system_error(errno, std::generic_category(), what));
}

// The listening sockets of one command. The acceptors wait for their clients, and write to them, on
// the runtime's reactor, so that a command holds no thread while its clients are away or slow to
// read; the clean-up shuts both sockets down, which wakes a waiting acceptor. The descriptors are
// closed when the last acceptor and the clean-up have let go.
struct Listeners {
  int io = -1;
  int err = -1;
  fs::path ioPath;
  fs::path errPath;
  std::atomic<bool> closed{false};
  ~Listeners() {
    for (int fd : {io, err}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

int listeningSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::rethrow_exception(systemError("socket " + path.string()));
  return fd;
}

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

// The next client (a non-blocking descriptor), or -1 once the clean-up has run or the wait failed.
Task<int> acceptClient(const Listeners& listeners, int fd) {
  while (!listeners.closed) {
    try {
      co_await awaitReadable(fd);
    } catch (const boost::system::system_error&) {
      co_return -1;
    }
    if (listeners.closed) co_return -1;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) co_return client;
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) co_return -1;
  }
  co_return -1;
}

// Only the daemon's own user may attach to a command's streams.
bool isOwnUser(int client, const std::string& path) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid()) return true;
  socketsLog()->warn("Refused a client of another user on " + path);
  return false;
}

// Writes to one client on the reactor. It has a descriptor of its own (a duplicate of the client's),
// so that the reactor's waits for the client's input and these writes never share a registration.
class ClientWriter {
 public:
  explicit ClientWriter(int client) : socket_(rt::Reactor()) {
    const int own = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    if (own < 0) std::rethrow_exception(systemError("dup"));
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

// After the client's end of stream: whether it only shut down its writing side (it is still reading).
bool isHalfClose(int client) {
  pollfd state{client, POLLRDHUP, 0};
  if (::poll(&state, 1, 0) < 0) return false;
  return !(state.revents & (POLLHUP | POLLERR));
}

// Copies the client's bytes into the command's input until the client's end of stream. A client that
// only shut down its writing side ends the command's input; one that went away leaves it open for the
// next client. Answers whether the client has gone.
Task<bool> copyInput(int client, std::shared_ptr<OpenSshProcess> process) {
  std::vector<uint8_t> buffer(16384);
  std::exception_ptr failure;
  try {
    while (true) {
      co_await awaitReadable(client);  // no thread is held while the client sends nothing
      const ssize_t n = ::read(client, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) std::rethrow_exception(systemError("read"));
      if (n == 0) break;
      // The write into the command's input pipe blocks while the remote side reads nothing.
      const std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(n));
      co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), [&]() -> Task<void> {
        process->consumeInput(bytes);
        co_return;
      });
    }
    if (!isHalfClose(client)) co_return true;
    co_await process->closeInput();
    co_return false;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await rt::EnsureActive();  // the task's own cancellation is no failure of the copy
  socketsLog()->warn("Failed to write input from socket to process " + process->getId(), failure);
  co_return true;
}

Task<void> copyOutput(int client, std::shared_ptr<OpenSshProcess> process) {
  try {
    ClientWriter writer(client);
    const auto passChunk = [&](Chunk chunk) -> Task<void> { co_await writer.send(*chunk); };
    co_await process->stdoutFlow().byteArrayFlow().flow().Collect(passChunk);
  } catch (...) {  // the copy ends either way: all that is left is the socket's shutdown below
    if (!rt::IsCancellation(std::current_exception())) {
      socketsLog()->warn("Failed to pass output from process " + process->getId() + " to socket", std::current_exception());
    }
  }
  ::shutdown(client, SHUT_RDWR);  // the client reads what is queued, then the end; the input copy ends too
}

// Ends when both copies have: a client that went away ends the output copy at once, so that the next
// client is not kept waiting for the command's next output.
Task<void> exchangeIo(int client, std::shared_ptr<OpenSshProcess> process, std::shared_ptr<StdinReaderSlot> slot) {
  const auto exchange = [&](rt::Scope scope) -> Task<void> {
    bool gone = false;
    const rt::JobPtr input =
        scope.Launch([client, process, &gone]() -> Task<void> { gone = co_await copyInput(client, process); }, rt::Start::kLazy);
    slot->set(input, client);
    input->Start();
    const rt::JobPtr output = scope.Launch([client, process]() -> Task<void> { co_await copyOutput(client, process); });
    co_await rt::Join(input);
    slot->clearIf(input);
    if (gone) output->Cancel();
  };
  co_await rt::CoroutineScope(exchange);
}

Task<void> acceptIo(std::shared_ptr<Listeners> listeners, std::shared_ptr<OpenSshProcess> process,
                    std::shared_ptr<StdinReaderSlot> slot) {
  while (process->isAlive()) {
    const int client = co_await acceptClient(*listeners, listeners->io);
    if (client < 0) break;
    if (isOwnUser(client, listeners->ioPath.string())) co_await exchangeIo(client, process, slot);
    ::close(client);
  }
}

Task<void> acceptErr(std::shared_ptr<Listeners> listeners, std::shared_ptr<OpenSshProcess> process) {
  while (process->isAlive()) {
    const int client = co_await acceptClient(*listeners, listeners->err);
    if (client < 0) break;
    if (isOwnUser(client, listeners->errPath.string())) {
      std::exception_ptr failure;
      try {
        ClientWriter writer(client);
        co_await process->stderrFlow().stringFlow().flow().Collect([&](std::string line) -> Task<void> {
          line += '\n';
          co_await writer.send(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        });
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        ::close(client);
        co_await rt::EnsureActive();  // the task's own cancellation is no failure of the copy
        socketsLog()->warn("Failed to pass error from process " + process->getId() + " to socket", std::exchange(failure, nullptr));
        continue;
      }
    }
    ::close(client);
  }
}

fs::path socketPathIn(const fs::path& directory, const std::string& name) {
  fs::path path = directory / name;
  if (!app::network::UnixDomainSocketsUtil::isValidUdsPath(path)) {
    throw quill::util::IllegalStateException("Failed to find a suitable socket path for socket '" + name + "'");
  }
  return path;
}

void removeIfPresent(const fs::path& path) {
  std::error_code ignored;
  if (fs::symlink_status(path, ignored).type() != fs::file_type::not_found) fs::remove(path);
}

}  // namespace

void StdinReaderSlot::set(rt::JobPtr job, int clientFd) {
  std::lock_guard lock(mutex_);
  job_ = std::move(job);
  clientFd_ = clientFd;
}

void StdinReaderSlot::clearIf(const rt::JobPtr& job) {
  std::lock_guard lock(mutex_);
  if (job_ == job) {
    job_ = nullptr;
    clientFd_ = -1;
  }
}

bool StdinReaderSlot::active() const {
  std::lock_guard lock(mutex_);
  return job_ != nullptr;
}

Task<void> StdinReaderSlot::stopAndJoin() {
  rt::JobPtr job;
  {
    std::lock_guard lock(mutex_);
    job = job_;
    // The descriptor stays open while it is registered here: the exchange clears the slot first.
    if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RD);
  }
  if (job) co_await rt::Join(job);
}

fs::path ProcessSocketManager::socketDirectory() {
  const fs::path directory = app::daemon::shared::DaemonSocket::getSuitableSocketPath("ssh");
  app::daemon::shared::DaemonSocket::ensurePrivateDirectory(directory);
  // Nobody else may even look inside: whoever reaches an "-io" socket writes to a remote shell.
  if (::chmod(directory.c_str(), 0700) != 0) std::rethrow_exception(systemError("chmod " + directory.string()));
  return directory;
}

void ProcessSocketManagerFuncs::bindAndLimitPermissions(int fd, const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::rethrow_exception(systemError("bind " + text));
  }
  if (::listen(fd, SOMAXCONN) != 0) std::rethrow_exception(systemError("listen " + text));
  limitPermissions(path);
}

void ProcessSocketManagerFuncs::limitPermissions(const fs::path& path, app::os::Os os) {
  const auto unsupported = [&](std::exception_ptr failure) {
    socketsLog()->debug("POSIX permissions are not supported on " + path.string(), failure);
  };
  if (os == app::os::Os::Windows) {
    // Windows guards the socket file with its access list alone: there is nothing to change.
    unsupported(std::make_exception_ptr(quill::util::UnsupportedOperationException("No POSIX permissions on Windows")));
    return;
  }
  if (::chmod(path.c_str(), 0700) == 0) return;
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return unsupported(systemError("chmod"));
  socketsLog()->error("Unable to set socket permissions on " + path.string() + ":", systemError("chmod"));
}

ProcessSockets ProcessSocketManager::createSocketsForProcess(const std::string& processId,
                                                             std::shared_ptr<OpenSshProcess> process) {
  const fs::path directory = socketDirectory();
  auto listeners = std::make_shared<Listeners>();
  listeners->ioPath = socketPathIn(directory, processId + "-io");
  listeners->errPath = socketPathIn(directory, processId + "-err");
  removeIfPresent(listeners->ioPath);
  removeIfPresent(listeners->errPath);
  listeners->io = listeningSocket(listeners->ioPath);
  listeners->err = listeningSocket(listeners->errPath);
  ProcessSocketManagerFuncs::bindAndLimitPermissions(listeners->io, listeners->ioPath);
  ProcessSocketManagerFuncs::bindAndLimitPermissions(listeners->err, listeners->errPath);

  auto slot = std::make_shared<StdinReaderSlot>();
  // Everything the acceptors do between their waits is short and does not block, so it runs on the
  // thread that ends the wait.
  const rt::LaunchOptions unconfined(rt::Context(rt::dispatchers::Unconfined()));
  scope_.Launch([listeners, process, slot]() -> Task<void> { co_await acceptIo(listeners, process, slot); }, unconfined);
  scope_.Launch([listeners, process]() -> Task<void> { co_await acceptErr(listeners, process); }, unconfined);

  auto cleanup = [listeners] {
    if (listeners->closed.exchange(true)) return;
    // A shut-down listening socket reads as hung up: a waiting acceptor wakes and finds it closed.
    ::shutdown(listeners->io, SHUT_RDWR);
    ::shutdown(listeners->err, SHUT_RDWR);
    removeIfPresent(listeners->ioPath);
    removeIfPresent(listeners->errPath);
  };
  return ProcessSockets{processId, fs::absolute(listeners->ioPath).string(), fs::absolute(listeners->errPath).string(),
                        cleanup, slot};
}

}  // namespace app::daemon::endpoints::ssh
