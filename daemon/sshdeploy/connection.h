#pragma once
// The SSH connection as the deploy engine uses it: one operation that starts the system `ssh` client for
// a remote command (no words: the login shell), and the wait that kills a process that outlives its limit.

#include "daemon/openssh/ssh_error.h"
#include "kernel/runtime/fwd.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {
class OpenSshConnection;
}

namespace app::daemon::ssh::deploy {

using app::ssh::SshProcess;
using quill::runtime::Task;

class SshConnection {
 public:
  virtual ~SshConnection() = default;
  virtual Task<std::shared_ptr<SshProcess>> executeCommand(std::vector<std::string> words, bool redirectStderr,
                                                           bool withDynamicProxy, bool allocatePty) = 0;
};

// The deploy engine's view of a connection of the OpenSSH layer.
std::shared_ptr<SshConnection> sshConnectionOf(std::shared_ptr<app::daemon::openssh::impl::OpenSshConnection> connection);

// The process's exit status; when `limit` passes first, the process is killed and then waited for.
Task<int32_t> awaitOrKill(std::shared_ptr<SshProcess> process, std::chrono::milliseconds limit);

}  // namespace app::daemon::ssh::deploy
