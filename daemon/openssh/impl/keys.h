#pragma once
// What happens to each private key of a connection: into the user's SSH agent through `ssh-add` (asking
// the user first), or onto the command line; and the check for an agent set-up that conflicts.

#include "applib/os/os.h"
#include "daemon/openssh/impl/listener.h"
#include "daemon/openssh/model.h"
#include "kernel/runtime/mutex.h"
#include "kernel/runtime/scope.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

struct ResolvedKeys {
  std::vector<std::string> identityFiles;
  std::vector<std::string> keysForCommandLine;
  std::vector<std::string> keysAddedToAgent;
  std::vector<std::string> unreadableKeys;
  bool operator==(const ResolvedKeys&) const = default;
};
QUILL_RECORD(ResolvedKeys, identityFiles, keysForCommandLine, keysAddedToAgent, unreadableKeys)

class SshAuthSockProvider {
 public:
  virtual ~SshAuthSockProvider() = default;
  virtual std::optional<std::string> sshAuthSock() const = 0;
};
// The daemon's own SSH_AUTH_SOCK.
class EnvironmentSshAuthSockProvider final : public SshAuthSockProvider {
 public:
  std::optional<std::string> sshAuthSock() const override;
};

class SshKeyAccessProbe {
 public:
  virtual ~SshKeyAccessProbe() = default;
  virtual bool isDeniedByPrivacyProtection(const std::filesystem::path& path) const = 0;
  // Linux has no privacy protection that denies a key: always false.
  static std::shared_ptr<SshKeyAccessProbe> defaultProbe();
};

class SshAgentInterface {
 public:
  virtual ~SshAgentInterface() = default;
  virtual Task<bool> isInAgent(std::filesystem::path key) = 0;
  virtual Task<SshAddResult> addToAgent(SshAddContext& context, std::filesystem::path key) = 0;
};

class SshAgentInterfaceFactory {
 public:
  virtual ~SshAgentInterfaceFactory() = default;
  virtual std::shared_ptr<SshAgentInterface> create(Environment initialEnvironment, SshListeners sshListeners,
                                                    quill::runtime::Scope scope) = 0;
};

// `ssh-keygen -l -f` and `ssh-add -l` to learn what the agent holds; `ssh-add -vv` to add a key.
class CliSshAgentInterface final : public SshAgentInterface {
 public:
  CliSshAgentInterface(Environment initialEnvironment, SshListeners sshListeners, quill::runtime::Scope scope);
  Task<bool> isInAgent(std::filesystem::path key) override;
  Task<SshAddResult> addToAgent(SshAddContext& context, std::filesystem::path key) override;

  // The first two blank-separated fields joined by one blank (bits and fingerprint).
  static std::string fingerprintOf(const std::string& line, bool trimmed);
  // The key's path as the tools and the log get it: UTF-8 in the system's preferred form (backslashes
  // on Windows, whatever separators the path was written with).
  static std::string keyPathText(const std::filesystem::path& key, app::os::Os os = app::os::currentOs());

 private:
  Task<std::optional<std::string>> tryGetFingerprint(const std::filesystem::path& key);
  Task<std::vector<std::string>> fingerprints();
  Environment environmentWith(const Environment& extra) const;

  Environment initialEnvironment_;
  SshListeners sshListeners_;
  quill::runtime::Scope scope_;
  std::optional<quill::runtime::Deferred<std::vector<std::string>>> fingerprints_;
  quill::runtime::Mutex fingerprintsStart_;
};

class SshAgentInterfaceFactoryImpl final : public SshAgentInterfaceFactory {
 public:
  std::shared_ptr<SshAgentInterface> create(Environment initialEnvironment, SshListeners sshListeners,
                                            quill::runtime::Scope scope) override;
};

// Adds keys one at a time; answers the keys that are not in the agent afterwards.
class SshAddService {
 public:
  SshAddService(std::shared_ptr<SshAgentInterface> agentInterface, SshListeners sshListeners)
      : agentInterface_(std::move(agentInterface)), sshListeners_(std::move(sshListeners)) {}
  Task<std::vector<std::string>> addKeysToAgent(std::vector<std::string> keys);

 private:
  Task<bool> addKeyToAgent(const std::string& key, const std::filesystem::path& path);
  std::shared_ptr<SshAgentInterface> agentInterface_;
  SshListeners sshListeners_;
};

class SshAgentConflictDetector {
 public:
  virtual ~SshAgentConflictDetector() = default;
  virtual std::optional<app::ssh::ssh_error::SshAgentConflict> detectConflict(const std::vector<std::string>& dumpedConfig,
                                                                             const ConnectionInfo& connectionInfo) const = 0;
};

class SshAgentConflictDetectorImpl final : public SshAgentConflictDetector {
 public:
  explicit SshAgentConflictDetectorImpl(std::shared_ptr<SshAuthSockProvider> provider) : provider_(std::move(provider)) {}
  std::optional<app::ssh::ssh_error::SshAgentConflict> detectConflict(const std::vector<std::string>& dumpedConfig,
                                                                     const ConnectionInfo& connectionInfo) const override;

 private:
  std::shared_ptr<SshAuthSockProvider> provider_;
};

class SshKeyResolver {
 public:
  virtual ~SshKeyResolver() = default;
  virtual Task<ResolvedKeys> resolveKeys(std::vector<std::string> identityFiles, ConnectionInfo connectionInfo,
                                         bool useSystemAgent, std::optional<std::string> identityAgent,
                                         SshListeners sshListeners) = 0;
};

class SshKeyResolverImpl final : public SshKeyResolver {
 public:
  SshKeyResolverImpl(std::shared_ptr<SshAgentInterfaceFactory> agentFactory, std::shared_ptr<SshCommandBuilder> commandBuilder,
                     quill::runtime::Scope scope, std::shared_ptr<SshAuthSockProvider> sshAuthSockProvider,
                     std::shared_ptr<SshKeyAccessProbe> keyAccessProbe);
  Task<ResolvedKeys> resolveKeys(std::vector<std::string> identityFiles, ConnectionInfo connectionInfo, bool useSystemAgent,
                                 std::optional<std::string> identityAgent, SshListeners sshListeners) override;
  // The connection's SSH_AUTH_SOCK, else the configured agent, else the daemon's own.
  std::optional<std::string> getAgentSockPath(const ConnectionInfo& connectionInfo,
                                              const std::optional<std::string>& identityAgent) const;

 private:
  Task<ResolvedKeys> addKeysToAgent(std::vector<std::string> keys, const ConnectionInfo& connectionInfo,
                                    const std::string& agentSock, const SshListeners& sshListeners);
  std::shared_ptr<SshAgentInterfaceFactory> agentFactory_;
  std::shared_ptr<SshCommandBuilder> commandBuilder_;
  quill::runtime::Scope scope_;
  std::shared_ptr<SshAuthSockProvider> sshAuthSockProvider_;
  std::shared_ptr<SshKeyAccessProbe> keyAccessProbe_;
};

}  // namespace app::daemon::openssh::impl
