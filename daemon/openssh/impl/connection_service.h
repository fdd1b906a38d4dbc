#pragma once
// A connection is a validated plan for running OpenSSH against one host: connecting checks the executable,
// reads the effective configuration, settles the keys and wires the daemon's askpass; every command and
// every sftp run is then a new process. The pool shares one connection per distinct ConnectionInfo.

#include "daemon/openssh/impl/auth_manager.h"
#include "daemon/openssh/impl/executable_validator.h"
#include "daemon/openssh/impl/listeners.h"
#include "daemon/openssh/impl/output_dump.h"
#include "daemon/openssh/impl/runner.h"

#include <unordered_map>

namespace app::daemon::openssh::impl {

struct AskpassServiceInfo {
  std::optional<std::string> askpassExecutablePath;
  EnvironmentVariables environment;
  bool operator==(const AskpassServiceInfo&) const = default;
};
QUILL_RECORD(AskpassServiceInfo, askpassExecutablePath, environment)

struct DaemonBasedAskpassServiceInfoFuncs {
  // "askpass" ("askpass.exe" on Windows) in the directory of the running daemon executable.
  static std::filesystem::path nativeAskpassExecutablePath();
  // That program, with SATCHEL_ASKPASS_SOCKET_PATH set to the daemon's socket.
  static AskpassServiceInfo daemonBasedAskpassServiceInfo();
};

class OpenSshConnection {
 public:
  OpenSshConnection(SshConnectionId id, ValidatedSshConfig validatedConfig, std::shared_ptr<OpenSshRunnerFactory> factory,
                    std::shared_ptr<SshOutputDumpImpl> outputDump, std::shared_ptr<OpenSshConfig> openSshConfig,
                    SshListeners sshListeners, std::shared_ptr<SatchelSshEventHandler> eventHandler,
                    quill::runtime::Scope scope);

  Task<std::shared_ptr<OpenSshProcess>> executeCommand(std::vector<std::string> command, bool allocatePty,
                                                       bool withDynamicProxy, bool redirectStderr);
  Task<std::shared_ptr<OpenSshProcess>> startSftp();
  bool isReusable() const { return validatedConfig_.resolvedKeys.unreadableKeys.empty(); }
  std::shared_ptr<OpenSshConnection> withConfig(std::shared_ptr<OpenSshConfig> config) const;

  const SshConnectionId& sshConnectionId() const { return id_; }
  const ValidatedSshConfig& validatedConfig() const { return validatedConfig_; }
  const std::shared_ptr<OpenSshConfig>& openSshConfig() const { return openSshConfig_; }
  bool hasEventHandler() const { return eventHandler_ != nullptr; }

 private:
  Task<std::shared_ptr<OpenSshProcess>> executeWithLogAndAuthentication(OpenSshCommand command);
  std::shared_ptr<OpenSshRunner> runner();

  SshConnectionId id_;
  ValidatedSshConfig validatedConfig_;
  std::shared_ptr<OpenSshRunnerFactory> factory_;
  std::shared_ptr<SshOutputDumpImpl> outputDump_;
  std::shared_ptr<OpenSshConfig> openSshConfig_;
  SshListeners sshListeners_;
  std::shared_ptr<SatchelSshEventHandler> eventHandler_;
  quill::runtime::Scope scope_;
  std::mutex runnerMutex_;
  std::shared_ptr<OpenSshRunner> runner_;
};

class SshConnectionService {
 public:
  virtual ~SshConnectionService() = default;
  virtual Task<std::shared_ptr<OpenSshConnection>> connect(std::shared_ptr<OpenSshConfig> config,
                                                           ConnectionInfo connectionInfo) = 0;
};

class OpenSshConnectionServiceImpl final : public SshConnectionService {
 public:
  OpenSshConnectionServiceImpl(std::shared_ptr<SshAuthenticationManager> authenticationManager,
                               std::shared_ptr<OpenSshRunnerFactory> openSshFactory, AskpassServiceInfo askpassServiceInfo,
                               std::filesystem::path cacheDirectory, std::shared_ptr<SshOutputDumpImpl> outputDump,
                               std::shared_ptr<CommonOpenSshPathsProvider> pathsProvider,
                               std::shared_ptr<SshExecutableValidator> executableValidator,
                               std::shared_ptr<SshConfigDumper> configDumper, std::shared_ptr<SshKeyResolver> keyResolver,
                               std::shared_ptr<SshAgentConflictDetector> conflictDetector, quill::runtime::Scope scope);
  Task<std::shared_ptr<OpenSshConnection>> connect(std::shared_ptr<OpenSshConfig> config, ConnectionInfo connectionInfo) override;
  // [user@]host[:port]#<the info's hash as 8 lower-case hexadecimal digits>
  static SshConnectionId generateId(const ConnectionInfo& connectionInfo);

 private:
  std::shared_ptr<SshAuthenticationManager> authenticationManager_;
  std::shared_ptr<OpenSshRunnerFactory> openSshFactory_;
  AskpassServiceInfo askpassServiceInfo_;
  std::filesystem::path cacheDirectory_;
  std::shared_ptr<SshOutputDumpImpl> outputDump_;
  std::shared_ptr<CommonOpenSshPathsProvider> pathsProvider_;
  std::shared_ptr<SshExecutableValidator> executableValidator_;
  std::shared_ptr<SshConfigDumper> configDumper_;
  std::shared_ptr<SshKeyResolver> keyResolver_;
  std::shared_ptr<SshAgentConflictDetector> conflictDetector_;
  quill::runtime::Scope scope_;
};

class PooledSshConnectionService final : public SshConnectionService {
 public:
  explicit PooledSshConnectionService(std::shared_ptr<SshConnectionService> underlying) : underlying_(std::move(underlying)) {}
  Task<std::shared_ptr<OpenSshConnection>> connect(std::shared_ptr<OpenSshConfig> config, ConnectionInfo connectionInfo) override;
  size_t size() const;

 private:
  std::shared_ptr<SshConnectionService> underlying_;
  quill::runtime::Mutex mutex_;
  std::unordered_map<ConnectionInfo, std::shared_ptr<OpenSshConnection>, quill::records::RecordHasher> pool_;
  mutable std::mutex sizeMutex_;
};

}  // namespace app::daemon::openssh::impl
