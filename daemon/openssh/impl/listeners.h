#pragma once
// The pieces that keep an authentication session in step with a run: the handler of the events read from
// `ssh`'s output, the listener around every `ssh` run (askpass log file, pre-registration) and the
// listener around every `ssh-add` run (asks the user first, reports a failure).

#include "daemon/openssh/impl/auth_manager.h"
#include "daemon/openssh/impl/listener.h"
#include "kernel/runtime/state.h"

#include <filesystem>
#include <map>

namespace app::daemon::openssh::impl {

class SatchelSshEventHandler {
 public:
  SatchelSshEventHandler(SshConnectionId id, ConnectionInfo connectionInfo,
                         std::shared_ptr<SshAuthenticationManager> authenticationManager)
      : id_(std::move(id)), connectionInfo_(std::move(connectionInfo)), authenticationManager_(std::move(authenticationManager)) {}
  Task<void> handle(const std::string& sessionId, std::shared_ptr<SshPromptHandler> promptHandler, const SshEvent& event);

 private:
  SshConnectionId id_;
  ConnectionInfo connectionInfo_;
  std::shared_ptr<SshAuthenticationManager> authenticationManager_;
};

struct SatchelSshListenerImplFuncs {
  // The text form of the id with every character outside A-Z, a-z and 0-9 replaced by "_".
  static std::string normalized(const SshConnectionId& id);
  // <cache>/askpass_log/askpass_log_<normalized id>_<session id>, new and empty (created owner-only);
  // fails when the file exists.
  static std::filesystem::path createAskpassLogFile(const std::filesystem::path& cacheLocation, const SshConnectionId& id,
                                                    const std::string& sessionId);
};

class SatchelSshListenerImpl final : public SshListener {
 public:
  SatchelSshListenerImpl(SshConnectionId id, std::shared_ptr<SshAuthenticationManager> authenticationManager,
                         std::filesystem::path cacheLocation)
      : id_(std::move(id)), authenticationManager_(std::move(authenticationManager)), cacheLocation_(std::move(cacheLocation)) {}
  Task<void> beforeSsh(SshContext& context) override;
  Task<void> afterSsh(SshContext& context) override;
  std::map<std::string, std::filesystem::path> openLogFiles() const { return logFiles_.Get(); }

 private:
  SshConnectionId id_;
  std::shared_ptr<SshAuthenticationManager> authenticationManager_;
  std::filesystem::path cacheLocation_;
  quill::runtime::StateVar<std::map<std::string, std::filesystem::path>> logFiles_{{}};
};

class SshAddResultSshListenerImpl final : public SshListener {
 public:
  SshAddResultSshListenerImpl(ConnectionInfo connectionInfo, SshConnectionId id,
                              std::shared_ptr<SshAuthenticationManager> authenticationManager,
                              std::shared_ptr<SshPromptHandler> sshPromptHandler, std::filesystem::path cacheLocation)
      : connectionInfo_(std::move(connectionInfo)),
        id_(std::move(id)),
        authenticationManager_(std::move(authenticationManager)),
        sshPromptHandler_(std::move(sshPromptHandler)),
        cacheLocation_(std::move(cacheLocation)) {}
  Task<void> beforeSshAdd(SshAddContext& context) override;
  Task<void> onSshAddAskpassRequest(SshAddContext& context) override;
  Task<void> afterSshAdd(SshAddContext& context, const SshAddResult& result) override;

 private:
  ConnectionInfo connectionInfo_;
  SshConnectionId id_;
  std::shared_ptr<SshAuthenticationManager> authenticationManager_;
  std::shared_ptr<SshPromptHandler> sshPromptHandler_;
  std::filesystem::path cacheLocation_;
};

}  // namespace app::daemon::openssh::impl
