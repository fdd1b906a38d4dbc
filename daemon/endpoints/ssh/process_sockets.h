#pragma once
// The two local stream sockets of one remote command: "<id>-io" carries standard input and output as
// raw bytes, "<id>-err" standard error as UTF-8 lines. They live in the daemon's owner-only "ssh"
// socket directory where both paths fit a socket address, and otherwise wherever the daemon's socket
// rule puts a socket of that name ("<id>-io-<hash>" in the base directory, or in the user's own
// directory of the shared fallback). Each serves one client at a time, and a client of another user
// than the daemon's is refused. A client that shuts down its writing side ends the command's standard input and still
// receives the output until the command ends; a client that goes away leaves the input open for the
// next one. Windows cannot tell the two apart: there the end of a client's stream always leaves the
// input open, which then closes only through the tracker's close-input.

#include "applib/os/os.h"
#include "daemon/core/shared/socket_path.h"
#include "daemon/openssh/impl/openssh_process.h"
#include "kernel/runtime/runtime.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app::daemon::endpoints::ssh {

using quill::runtime::Task;

namespace platform {
class CommandClient;
class CommandListener;
}  // namespace platform

// The task that copies a client's bytes into the command's standard input, while there is one.
class StdinReaderSlot {
 public:
  void set(quill::runtime::JobPtr job, std::shared_ptr<platform::CommandClient> client);
  void clearIf(const quill::runtime::JobPtr& job);
  // Lets the reader copy what the client has sent so far, then end; waits for that end.
  Task<void> stopAndJoin();
  bool active() const;

 private:
  mutable std::mutex mutex_;
  quill::runtime::JobPtr job_;
  std::shared_ptr<platform::CommandClient> client_;
};

struct ProcessSockets {
  std::string processId;
  std::string stdinStdoutSocketPath;
  std::string stderrSocketPath;
  // Wakes the acceptors and removes both socket files; a second call does nothing.
  std::function<void()> cleanup;
  std::shared_ptr<StdinReaderSlot> activeStdinReader;
};

class ProcessSocketManager {
 public:
  explicit ProcessSocketManager(quill::runtime::Scope scope) : scope_(std::move(scope)) {}
  // Binds both sockets and starts their acceptors; waits for no client.
  ProcessSockets createSocketsForProcess(const std::string& processId,
                                         std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess> process);

 private:
  quill::runtime::Scope scope_;
};

struct ProcessSocketManagerFuncs {
  // Where one command's sockets go (UTF-8 paths), and the directories to make before they are bound.
  struct Places {
    std::string ioPath;
    std::string errPath;
    std::optional<std::string> privateDirectory;  // the "ssh" directory both lie in, when they fit there
    std::vector<std::string> ownDirectories;      // the user's own directory of the shared fallback
  };
  // IllegalStateException "Failed to find a suitable socket path for socket '<name>'" when the
  // daemon's socket rule finds no place for a name.
  static Places placeSockets(const app::daemon::shared::DaemonSocket::Places& places, const std::string& processId);
  // Binds and limits the socket file to its owner; a failure of the limit is logged, not raised.
  static void bindAndLimitPermissions(platform::CommandListener& listener, const std::filesystem::path& path);
  // The socket file to "rwx------". Where the file system has no such permissions (always on Windows,
  // where nothing is changed) the debug line "POSIX permissions are not supported on <path>"; any
  // other failure the error line "Unable to set socket permissions on <path>:". Never raises.
  static void limitPermissions(const std::filesystem::path& path, app::os::Os os = app::os::currentOs());
};

}  // namespace app::daemon::endpoints::ssh
