#pragma once
// Puts the tool agent onto a remote host over a pooled OpenSSH connection and hands back its running
// SSH process with its connection details, or a classified failure. When a running main instance of
// the agent spoils the deploy, that process is killed over the same connection and one more session
// runs.

#include "daemon/openssh/impl/connection_service.h"
#include "daemon/sshdeploy/deploy_scripts.h"
#include "daemon/sshdeploy/deploy_session.h"
#include "daemon/toolagent/deploy/connection_details.h"
#include "daemon/toolagent/deploy/deploy_result_fwd.h"
#include "daemon/toolagent/deploy/download_requests.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::agent::deploy {

using app::ssh::SshError;

struct InsufficientDiskSpace {
  std::string path;
  int32_t requiredMb = 0;
  int32_t freeMb = 0;
  bool operator==(const InsufficientDiskSpace&) const = default;
  // Only for exit code 82 with a script error that carries either script's disk-space message.
  static std::optional<InsufficientDiskSpace> parse(std::optional<int32_t> exitCode, const std::optional<std::string>& scriptError);
};
std::string toString(const InsufficientDiskSpace& value);

namespace deploy_result {
struct Deployed {
  std::shared_ptr<SshProcess> process;
  DaemonConnectionDetails connectionDetails;
};
struct ProcessFailed {
  std::vector<SshError> sshErrors;
  std::optional<int32_t> exitCode;
  std::vector<std::string> errorOutput;
  std::optional<std::string> scriptError;
  bool operator==(const ProcessFailed&) const = default;

  bool isAuthenticationProblem() const;
  bool isNoRouteToHost() const;
  std::optional<app::ssh::ssh_error::KeyPermissionDenied> findKeyPermissionDenied() const;
  std::optional<InsufficientDiskSpace> insufficientDiskSpace() const;
};
struct Upload {
  std::exception_ptr cause;
};
struct PowershellCoreNotSupported {
  bool operator==(const PowershellCoreNotSupported&) const = default;
};
}  // namespace deploy_result
std::string toString(const deploy_result::ProcessFailed& failed);

// "Errors: ...", "Script error: ...", "No classified error. Stderr tail: a | b" or "No error".
std::string describeDeployFailureCause(const std::vector<SshError>& sshErrors, const std::optional<std::string>& scriptError,
                                       const std::vector<std::string>& errorOutput);

struct DeployExceptions {
  // The message is "Exit Code: <code or null>. " and the failure's description.
  class ProcessFailed : public quill::util::Error {
   public:
    explicit ProcessFailed(deploy_result::ProcessFailed failure);
    const deploy_result::ProcessFailed failure;
  };
  class UploadError : public quill::util::Error {
   public:
    explicit UploadError(std::exception_ptr cause);
  };
  class PowershellCoreNotSupported : public quill::util::Error {
   public:
    PowershellCoreNotSupported() : Error(std::nullopt, nullptr) {}
  };
};

using app::daemon::openssh::OpenSshConfig;
using app::daemon::openssh::SshOutputDumpFilter;
using app::daemon::openssh::SshOutputDumpSink;
using app::daemon::openssh::SshPromptHandler;

// Hides the agent's result line (and so its token) in dumped SSH output.
class AgentDeploymentSshOutputDumpFilter final : public SshOutputDumpFilter {
 public:
  static const std::shared_ptr<AgentDeploymentSshOutputDumpFilter>& instance();
  std::string process(const std::string& line) const override { return SharedDeployUtil::hideAuthToken(line); }
};

class AgentDeploymentSshConfig final : public OpenSshConfig {
 public:
  AgentDeploymentSshConfig(std::shared_ptr<SshPromptHandler> promptHandler, std::shared_ptr<SshOutputDumpSink> sshOutputDumpSink)
      : promptHandler_(std::move(promptHandler)), sshOutputDumpSink_(std::move(sshOutputDumpSink)) {}
  std::optional<app::network::PortRange> getDynamicForwardingPortRangeOverride() const override { return std::nullopt; }
  std::shared_ptr<SshPromptHandler> getPromptHandler() const override { return promptHandler_; }
  std::shared_ptr<SshOutputDumpFilter> getSshOutputDumpFilter() const override { return AgentDeploymentSshOutputDumpFilter::instance(); }
  std::shared_ptr<SshOutputDumpSink> getSshOutputDumpSink() const override { return sshOutputDumpSink_; }

 private:
  std::shared_ptr<SshPromptHandler> promptHandler_;
  std::shared_ptr<SshOutputDumpSink> sshOutputDumpSink_;
};

// Tells the caller, once per session, that the deploy script has begun to report.
class DeployStageOutputCallbacks final : public app::daemon::ssh::deploy::SshDeployOutputCallbacks<DaemonConnectionDetails> {
 public:
  DeployStageOutputCallbacks(std::shared_ptr<AgentDeploymentOutputCallbacks> inner, std::function<void()> onDeploying)
      : inner_(std::move(inner)), onDeploying_(std::move(onDeploying)) {}
  std::optional<DaemonConnectionDetails> tryParseResult(const std::string& line) override { return inner_->tryParseResult(line); }
  Task<void> handleCustomStdoutLine(std::string line) override;
  // Whether the PowerShell deploy script has spoken (its first line), so the host runs Windows.
  bool sawWindowsScript() const { return sawWindowsScript_.load(); }
  static constexpr const char* kWindowsScriptLine = "~DEBUG: in PowerShell deploy script";

 private:
  std::shared_ptr<AgentDeploymentOutputCallbacks> inner_;
  std::function<void()> onDeploying_;
  bool deployingReported_ = false;
  std::atomic<bool> sawWindowsScript_{false};
};

// The tool agent's script set: the scripts of the resource folder "agent" beside this code.
class DeployScripts final : public app::daemon::ssh::deploy::ResourceDeployScripts {
 public:
  static const std::shared_ptr<const DeployScripts>& instance();
  DeployScripts() : ResourceDeployScripts("agent") {}
  std::string getResourceAsString(const std::string& path, app::daemon::ssh::deploy::ResourceCharset charset) const override;
};
// The bytes of one of this folder's built-in resources ("agent/ssh-deploy-script.sh").
std::optional<std::string_view> findAgentDeployResource(const std::string& path);

class DaemonAgentDeployer {
 public:
  static constexpr const char* kPinnedBuildNumber = "3.11.0.89454";
  static DaemonAgentDeployer& instance();

  Task<DaemonAgentDeployResult> deploy(app::daemon::openssh::impl::SshConnectionService& sshConnectionService,
                                       std::shared_ptr<SshPromptHandler> promptHandler, std::shared_ptr<SshOutputDumpSink> sshOutputDumpSink,
                                       app::daemon::openssh::ConnectionInfo connectionInfo, std::string buildNumber, bool forcefulDeploy,
                                       std::function<void()> onDeploying);

  // 0, none, 54 and 55 mean that a running main instance blocks the deploy.
  static bool blocksDeploy(std::optional<int32_t> exitCode);
  // "taskkill.exe", "/F", "/PID <pid>" on Windows; "kill", "-KILL", "<pid>" elsewhere.
  static std::vector<std::string> killCommand(int64_t pid, bool isWindows);
  // A main-instance id the kill may use: 1 to 2^31-1 (0 and negative ids would signal process groups).
  static bool isKillablePid(int64_t pid);
};

}  // namespace app::daemon::agent::deploy
