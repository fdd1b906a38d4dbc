#pragma once
// The hooks around every `ssh`/`sftp` run and every `ssh-add` run, with their per-run contexts.

#include "daemon/openssh/impl/command_builder.h"
#include "daemon/openssh/model.h"
#include "kernel/runtime/task.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::openssh::impl {

// One `ssh` or `sftp` run: `id` is the askpass session id and the process id of the run.
struct SshContext {
  std::string id;
  Environment environment;  // starts with SATCHEL_ASKPASS_SESSION_ID = id
  std::shared_ptr<SshPromptHandler> promptHandler;
};

// One key to add: its own askpass session.
struct SshAddContext {
  std::string sessionId;
  std::string keyPath;
  Environment environment;  // starts with SATCHEL_ASKPASS_SESSION_ID = sessionId
  bool proceed = true;
  void cancel() { proceed = false; }
};

namespace ssh_add_result {
QUILL_SINGLETON_KIND(Success)
QUILL_SINGLETON_KIND(CancelledByUser)
struct Failure {
  int32_t exitCode = 0;
  std::string errorMessage;
  bool operator==(const Failure&) const = default;
};
QUILL_RECORD(Failure, exitCode, errorMessage)
}  // namespace ssh_add_result
using SshAddResult = std::variant<ssh_add_result::Success, ssh_add_result::Failure, ssh_add_result::CancelledByUser>;

class SshListener {
 public:
  virtual ~SshListener() = default;
  virtual Task<void> afterSsh(SshContext&) { co_return; }
  virtual Task<void> afterSshAdd(SshAddContext&, const SshAddResult&) { co_return; }
  virtual Task<void> beforeSsh(SshContext&) { co_return; }
  virtual Task<void> beforeSshAdd(SshAddContext&) { co_return; }
  virtual Task<void> onSshAddAskpassRequest(SshAddContext&) { co_return; }
};
using SshListeners = std::vector<std::shared_ptr<SshListener>>;

// A new random UUID in its 36-character lower-case text form.
std::string randomUuid();

}  // namespace app::daemon::openssh::impl
