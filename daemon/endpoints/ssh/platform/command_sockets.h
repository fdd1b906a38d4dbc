#pragma once
// The system side of a command's two local stream sockets: a listener that hands out clients, and a
// client that the exchange reads from and writes to. Every wait goes through the runtime's reactor,
// so that a command holds no thread while its clients are away or slow to read.
//
// POSIX: non-blocking descriptors whose readiness the reactor waits for; a client's writes go through
// a duplicate of its descriptor, so that they never share a reactor registration with its reads.
// Windows: Winsock's AF_UNIX sockets as Asio objects of the reactor, each used on the reactor's thread
// alone. Windows cannot tell a client that only shut down its writing side from one that went away
// (there is no read-hang-up event): there, a client's end of stream always counts as its departure.

#include "kernel/runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace app::daemon::endpoints::ssh::platform {

using quill::runtime::Task;

// One accepted connection; closed when the last reference goes.
class CommandClient {
 public:
  struct State;
  explicit CommandClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Whether the client runs as the daemon's own user.
  bool isOwnUser() const;
  // The next bytes the client sent; 0 at its end of stream, and once reading has stopped and what the
  // client had sent before has been read. A failure throws.
  Task<size_t> readSome(std::span<uint8_t> buffer);
  // After readSome's end: whether the client still reads, having only ended its input (or the daemon
  // having stopped reading it).
  bool stillReading() const;
  Task<void> write(std::span<const uint8_t> bytes);
  // From any thread: readSome passes on what the client has sent so far, then ends.
  void stopReading();
  // Ends both directions: the client reads what is queued, then the end; a waiting read ends.
  void shutdown();

 private:
  std::shared_ptr<State> state_;
};

// A listening socket of one command; closed when the last reference goes.
class CommandListener {
 public:
  struct State;
  explicit CommandListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A stream socket of the local family, not yet bound; `path` names it in the failure.
  static std::shared_ptr<CommandListener> open(const std::filesystem::path& path);
  // Binds the socket to `path` and listens with the system's default backlog; a failure throws.
  void bind(const std::filesystem::path& path);
  // The next client; none once wake has run or the wait has failed.
  Task<std::shared_ptr<CommandClient>> accept();
  // From any thread: ends a waiting accept, and makes every later one end at once.
  void wake();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace app::daemon::endpoints::ssh::platform
