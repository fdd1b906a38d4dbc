#include "daemon/endpoints/ssh/process_sockets.h"

#include "applib/logger/logger.h"
#include "applib/network/uds.h"
#include "daemon/core/shared/socket_path.h"
#include "daemon/endpoints/ssh/platform/command_sockets.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <system_error>

namespace app::daemon::endpoints::ssh {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::shared::DaemonSocket;
using app::daemon::openssh::impl::Chunk;
using app::daemon::openssh::impl::OpenSshProcess;
using platform::CommandClient;
using platform::CommandListener;
using ClientPtr = std::shared_ptr<CommandClient>;

namespace {

// Made before main: made at its first use, on a pool thread, it would stay on that thread's heap.
const auto kSocketsLogger = app::logger::taggedLogger("ProcessSocketManager");
const std::shared_ptr<app::logger::TaggedLogger>& socketsLog() { return kSocketsLogger; }

// The listening sockets of one command. The acceptors wait for their clients, and write to them, on
// the runtime's reactor, so that a command holds no thread while its clients are away or slow to
// read; the clean-up wakes both listeners, which ends a waiting acceptor. The sockets are closed
// when the last acceptor and the clean-up have let go.
struct Listeners {
  std::shared_ptr<CommandListener> io;
  std::shared_ptr<CommandListener> err;
  fs::path ioPath;
  fs::path errPath;
  std::atomic<bool> closed{false};
};

// Only the daemon's own user may attach to a command's streams.
bool isOwnUser(const CommandClient& client, const fs::path& path) {
  if (client.isOwnUser()) return true;
  socketsLog()->warn("Refused a client of another user on " + path.string());
  return false;
}

// Copies the client's bytes into the command's input until the client's end of stream. A client that
// only shut down its writing side ends the command's input; one that went away leaves it open for the
// next client. Answers whether the client has gone.
Task<bool> copyInput(ClientPtr client, std::shared_ptr<OpenSshProcess> process) {
  std::vector<uint8_t> buffer(16384);
  std::exception_ptr failure;
  try {
    while (true) {
      const size_t n = co_await client->readSome(buffer);
      if (n == 0) break;
      // The write into the command's input pipe blocks while the remote side reads nothing.
      const std::span<const uint8_t> bytes(buffer.data(), n);
      co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), [&]() -> Task<void> {
        process->consumeInput(bytes);
        co_return;
      });
    }
    if (!client->stillReading()) co_return true;
    co_await process->closeInput();
    co_return false;
  } catch (...) {  // kept for the check below: a cancellation passes through EnsureActive, any other is logged
    failure = std::current_exception();
  }
  co_await rt::EnsureActive();  // the task's own cancellation is no failure of the copy
  socketsLog()->warn("Failed to write input from socket to process " + process->getId(), failure);
  co_return true;
}

Task<void> copyOutput(ClientPtr client, std::shared_ptr<OpenSshProcess> process) {
  try {
    const auto passChunk = [&](Chunk chunk) -> Task<void> { co_await client->write(*chunk); };
    co_await process->stdoutFlow().byteArrayFlow().flow().Collect(passChunk);
  } catch (...) {  // the copy ends either way: all that is left is the socket's shutdown below
    if (!rt::IsCancellation(std::current_exception())) {
      socketsLog()->warn("Failed to pass output from process " + process->getId() + " to socket", std::current_exception());
    }
  }
  client->shutdown();  // the client reads what is queued, then the end; the input copy ends too
}

// Ends when both copies have: a client that went away ends the output copy at once, so that the next
// client is not kept waiting for the command's next output.
Task<void> exchangeIo(ClientPtr client, std::shared_ptr<OpenSshProcess> process, std::shared_ptr<StdinReaderSlot> slot) {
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
    ClientPtr client = co_await listeners->io->accept();
    if (!client) break;
    if (isOwnUser(*client, listeners->ioPath)) co_await exchangeIo(client, process, slot);
  }
}

Task<void> acceptErr(std::shared_ptr<Listeners> listeners, std::shared_ptr<OpenSshProcess> process) {
  while (process->isAlive()) {
    ClientPtr client = co_await listeners->err->accept();
    if (!client) break;
    if (!isOwnUser(*client, listeners->errPath)) continue;
    std::exception_ptr failure;
    try {
      co_await process->stderrFlow().stringFlow().flow().Collect([&](std::string line) -> Task<void> {
        line += '\n';
        co_await client->write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      });
    } catch (...) {  // kept for the check below: a cancellation passes through EnsureActive, any other is logged
      failure = std::current_exception();
    }
    client.reset();
    if (failure) {
      co_await rt::EnsureActive();  // the task's own cancellation is no failure of the copy
      socketsLog()->warn("Failed to pass error from process " + process->getId() + " to socket", failure);
    }
  }
}

// Nobody else may even look inside: whoever reaches an "-io" socket writes to a remote shell. On
// Windows the directory's owner and access list, checked on the way, are what guard it.
void makeSocketDirectory(const fs::path& directory) {
  DaemonSocket::ensurePrivateDirectory(directory);
  if (app::os::isUnix()) {
    std::error_code error;
    fs::permissions(directory, fs::perms::owner_all, error);
    if (error) throw std::system_error(error, "chmod " + directory.string());
  }
}

void removeIfPresent(const fs::path& path) {
  std::error_code ignored;
  if (fs::symlink_status(path, ignored).type() != fs::file_type::not_found) fs::remove(path);
}

}  // namespace

void StdinReaderSlot::set(rt::JobPtr job, std::shared_ptr<CommandClient> client) {
  std::lock_guard lock(mutex_);
  job_ = std::move(job);
  client_ = std::move(client);
}

void StdinReaderSlot::clearIf(const rt::JobPtr& job) {
  std::lock_guard lock(mutex_);
  if (job_ == job) {
    job_ = nullptr;
    client_ = nullptr;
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
    if (client_) client_->stopReading();
  }
  if (job) co_await rt::Join(job);
}

ProcessSocketManagerFuncs::Places ProcessSocketManagerFuncs::placeSockets(const DaemonSocket::Places& places,
                                                                          const std::string& processId) {
  const std::string io = processId + "-io";
  const std::string err = processId + "-err";
  if (const auto directory = DaemonSocket::placeSocket(places, "ssh")) {
    Places inside{DaemonSocket::joinedPath(directory->path, io, places.os), DaemonSocket::joinedPath(directory->path, err, places.os),
                  directory->path, {}};
    if (directory->ownDirectory) inside.ownDirectories.push_back(*directory->ownDirectory);
    if (DaemonSocket::fitsSocketAddress(inside.ioPath, places.os) && DaemonSocket::fitsSocketAddress(inside.errPath, places.os)) {
      return inside;
    }
  }
  Places apart;
  for (const auto& [name, path] : {std::pair{&io, &apart.ioPath}, std::pair{&err, &apart.errPath}}) {
    auto placement = DaemonSocket::placeSocket(places, *name);
    if (!placement) throw quill::util::IllegalStateException(DaemonSocket::suitableFailure(*name));
    *path = std::move(placement->path);
    const auto& own = placement->ownDirectory;
    if (own && std::find(apart.ownDirectories.begin(), apart.ownDirectories.end(), *own) == apart.ownDirectories.end()) {
      apart.ownDirectories.push_back(*own);
    }
  }
  return apart;
}

void ProcessSocketManagerFuncs::bindAndLimitPermissions(CommandListener& listener, const fs::path& path) {
  listener.bind(path);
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
  std::error_code error;
  fs::permissions(path, app::network::UnixDomainSocketsUtil::kOwnerOnlyPermissions, error);
  if (!error) return;
  const auto failure = std::make_exception_ptr(std::system_error(error, "chmod"));
  if (error == std::errc::not_supported || error == std::errc::operation_not_supported) return unsupported(failure);
  socketsLog()->error("Unable to set socket permissions on " + path.string() + ":", failure);
}

ProcessSockets ProcessSocketManager::createSocketsForProcess(const std::string& processId,
                                                             std::shared_ptr<OpenSshProcess> process) {
  const ProcessSocketManagerFuncs::Places places = ProcessSocketManagerFuncs::placeSockets(DaemonSocket::currentPlaces(), processId);
  for (const std::string& own : places.ownDirectories) DaemonSocket::ensureOwnDirectory(own, processId + "-io");
  if (places.privateDirectory) makeSocketDirectory(quill::util::PathOfUtf8(*places.privateDirectory));
  auto listeners = std::make_shared<Listeners>();
  listeners->ioPath = quill::util::PathOfUtf8(places.ioPath);
  listeners->errPath = quill::util::PathOfUtf8(places.errPath);
  removeIfPresent(listeners->ioPath);
  removeIfPresent(listeners->errPath);
  listeners->io = CommandListener::open(listeners->ioPath);
  listeners->err = CommandListener::open(listeners->errPath);
  ProcessSocketManagerFuncs::bindAndLimitPermissions(*listeners->io, listeners->ioPath);
  ProcessSocketManagerFuncs::bindAndLimitPermissions(*listeners->err, listeners->errPath);

  auto slot = std::make_shared<StdinReaderSlot>();
  // Everything the acceptors do between their waits is short and does not block, so it runs on the
  // thread that ends the wait.
  const rt::LaunchOptions unconfined(rt::Context(rt::dispatchers::Unconfined()));
  scope_.Launch([listeners, process, slot]() -> Task<void> { co_await acceptIo(listeners, process, slot); }, unconfined);
  scope_.Launch([listeners, process]() -> Task<void> { co_await acceptErr(listeners, process); }, unconfined);

  auto cleanup = [listeners] {
    if (listeners->closed.exchange(true)) return;
    listeners->io->wake();
    listeners->err->wake();
    removeIfPresent(listeners->ioPath);
    removeIfPresent(listeners->errPath);
  };
  return ProcessSockets{processId, places.ioPath, places.errPath, cleanup, slot};
}

}  // namespace app::daemon::endpoints::ssh
