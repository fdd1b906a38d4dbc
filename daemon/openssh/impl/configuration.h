#pragma once
// The effective client configuration of a connection (`ssh -G`), and the validated, ready-to-use settings
// built from it: the checked executable, the adjusted time-out, the agent conflict and the keys.

#include "daemon/openssh/impl/command_builder.h"
#include "daemon/openssh/impl/keys.h"
#include "daemon/openssh/impl/listener.h"
#include "daemon/openssh/model.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

class SshConfigDumper {
 public:
  virtual ~SshConfigDumper() = default;
  // The standard output lines of `ssh -G`; SshConfigDumpException when it exits with another code than 0.
  virtual Task<std::vector<std::string>> dumpConfig(std::string sshExecutable, ConnectionInfo connectionInfo) = 0;
};

class SshConfigDumperImpl final : public SshConfigDumper {
 public:
  explicit SshConfigDumperImpl(std::shared_ptr<SshCommandBuilder> commandBuilder,
                               std::chrono::milliseconds limit = std::chrono::seconds(15))
      : commandBuilder_(std::move(commandBuilder)), limit_(limit) {}
  Task<std::vector<std::string>> dumpConfig(std::string sshExecutable, ConnectionInfo connectionInfo) override;

 private:
  std::shared_ptr<SshCommandBuilder> commandBuilder_;
  std::chrono::milliseconds limit_;
};

struct ValidatedSshConfig {
  std::string executablePath;
  ConnectionInfo connectionInfo;
  ResolvedKeys resolvedKeys;
  std::optional<app::ssh::ssh_error::SshAgentConflict> sshAgentConflict;
  bool operator==(const ValidatedSshConfig&) const = default;

  static Task<ValidatedSshConfig> create(std::optional<std::string> sshExecutable, ConnectionInfo connectionInfo,
                                         std::shared_ptr<SshExecutableValidator> validator,
                                         std::shared_ptr<SshConfigDumper> configDumper,
                                         std::shared_ptr<SshKeyResolver> keyResolver,
                                         std::shared_ptr<SshAgentConflictDetector> conflictDetector,
                                         SshListeners sshListeners);
};
QUILL_RECORD(ValidatedSshConfig, executablePath, connectionInfo, resolvedKeys, sshAgentConflict)

// The lines of a text without their line ends.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace app::daemon::openssh::impl
