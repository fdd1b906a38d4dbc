#pragma once
// The argument vectors and environments of every OpenSSH run: `ssh` with a remote command, `sftp`, and
// `ssh -G`. Pure functions of their arguments.
//
// A host or user name that begins with "-" is refused (OpenSSH would read "-oProxyCommand=..." as an
// option and run a local command), and the target always follows "--", the end of the options.

#include "daemon/openssh/model.h"
#include "applib/os/os.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

using Environment = std::vector<std::pair<std::string, std::string>>;  // insertion order, later entries win

// The words joined by `separator`.
std::string joinWords(const std::vector<std::string>& words, const std::string& separator = " ");

// Puts `entry` into `env`, replacing an entry of the same name where it stands.
void putEnvironment(Environment& env, const std::string& name, const std::string& value);

class SshCommandBuilder {
 public:
  virtual ~SshCommandBuilder() = default;
  virtual std::vector<std::string> buildExecCommand(const std::string& sshExecutable, const ConnectionInfo& connectionInfo,
                                                    const std::vector<std::string>& command,
                                                    const std::vector<std::string>& identityKeys,
                                                    std::optional<int32_t> dynamicForwardingPort,
                                                    bool allocatePty) const = 0;
  virtual std::vector<std::string> buildSftpCommand(const std::string& sshExecutable, const ConnectionInfo& connectionInfo,
                                                    const std::vector<std::string>& identityKeys) const = 0;
  virtual std::vector<std::string> buildConfigDumpCommand(const std::string& sshExecutable,
                                                          const ConnectionInfo& connectionInfo,
                                                          const std::vector<std::string>& identityKeys) const = 0;
  virtual Environment buildEnvironment(const ConnectionInfo& connectionInfo, const Environment& additionalEnv) const = 0;
};

class SshCommandBuilderImpl final : public SshCommandBuilder {
 public:
  std::vector<std::string> buildExecCommand(const std::string& sshExecutable, const ConnectionInfo& connectionInfo,
                                            const std::vector<std::string>& command,
                                            const std::vector<std::string>& identityKeys,
                                            std::optional<int32_t> dynamicForwardingPort, bool allocatePty) const override;
  std::vector<std::string> buildSftpCommand(const std::string& sshExecutable, const ConnectionInfo& connectionInfo,
                                            const std::vector<std::string>& identityKeys) const override;
  std::vector<std::string> buildConfigDumpCommand(const std::string& sshExecutable, const ConnectionInfo& connectionInfo,
                                                  const std::vector<std::string>& identityKeys) const override;
  Environment buildEnvironment(const ConnectionInfo& connectionInfo, const Environment& additionalEnv) const override;

  static std::vector<std::string> buildSshArgs(bool allocatePty, std::optional<int64_t> connectionTimeoutMillis);
  // Port, configuration file, identities, "--" and the target.
  static std::vector<std::string> buildConnectionArgs(const ConnectionInfo& connectionInfo,
                                                      const std::vector<std::string>& identityKeys,
                                                      const char* portOption = "-p");
  // user@host or host; SshInvalidTargetException for a host or user that begins with "-".
  static std::string buildTarget(const ConnectionInfo& connectionInfo);
};

struct SshCommandBuilderImplFuncs {
  // On Windows in the launcher's lenient mode the text is quoted by the Windows rules; otherwise unchanged.
  static std::string encodeRemoteCommand(const std::string& command, app::os::Os os, bool allowsAmbiguousProcessCommands);
  static std::string encodeRemoteCommand(const std::string& command);
  // This launcher quotes nothing itself on any system, so it never asks for the lenient mode.
  static bool allowsAmbiguousProcessCommands() { return false; }
};

}  // namespace app::daemon::openssh::impl
