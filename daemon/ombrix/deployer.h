#pragma once
// One deployment run of the remote agent over an open SSH connection: the deploy engine runs the
// agent's deploy script with the session's variables and the TLS text, file requests are served, the
// agent's start-up lines become statuses, and the run ends with the running SSH process and the agent's
// port (and process id), or with a DeployError.

#include "daemon/ombrix/distribution.h"
#include "daemon/ombrix/errors.h"
#include "daemon/ombrix/provisioning.h"
#include "daemon/ombrix/settings.h"
#include "daemon/ombrix/statuses.h"
#include "daemon/sshdeploy/deploy_session.h"
#include "kernel/runtime/scope.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::ombrix::deploy {

using app::daemon::ssh::deploy::DeployVariables;

struct OmbrixDeploymentContext {
  std::string environmentId;
  quill::runtime::Scope coroutineScope;
  std::shared_ptr<SshConnection> sshConnection;
  DeployVariables envVariables;
  download::OmbrixDistribution distribution;
  std::optional<std::filesystem::path> localPath;
  std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> statusTracker;
  std::shared_ptr<const TlsServerData> tlsServerData;
};

// The "~OUTPUT: " line's object: {"remote_port": n}.
struct OmbrixDeployResult {
  int32_t remotePort = 0;
  bool operator==(const OmbrixDeployResult&) const = default;
};
// The "~SELF-CHECK:" line's object.
struct OmbrixSelfCheckResult {
  std::string version;
  std::string cpuArch;
  int32_t pid = 0;
  bool operator==(const OmbrixSelfCheckResult&) const = default;
};
struct OmbrixResultFuncs {
  // Strict: exactly the record's keys, each of its type; IllegalArgumentException otherwise.
  static OmbrixDeployResult decodeDeployResult(const std::string& json);
  static OmbrixSelfCheckResult decodeSelfCheck(const std::string& json);
};

// What a successful run gives: the SSH process that carries the agent, the agent's port and its
// process id on the host when its self-check line gave one.
struct OmbrixDeployment {
  std::shared_ptr<SshProcess> process;
  int32_t remotePort = 0;
  std::optional<int32_t> agentPid;
};

class OmbrixDeployer {
 public:
  virtual ~OmbrixDeployer() = default;
  virtual quill::runtime::Task<OmbrixDeployment> deploy(OmbrixDeploymentContext context) = 0;
};

class DefaultOmbrixDeployer final : public OmbrixDeployer {
 public:
  explicit DefaultOmbrixDeployer(std::shared_ptr<OmbrixArchiveDownloader> archiveDownloader = DefaultOmbrixArchiveDownloader::shared())
      : archiveDownloader_(std::move(archiveDownloader)) {}
  static std::shared_ptr<DefaultOmbrixDeployer> shared();
  quill::runtime::Task<OmbrixDeployment> deploy(OmbrixDeploymentContext context) override;

 private:
  std::shared_ptr<OmbrixArchiveDownloader> archiveDownloader_;
};

class OmbrixDeploymentLoggingCallbacks final : public app::daemon::ssh::deploy::SshDeployLoggingCallbacks {
 public:
  // "<id> deploy_script REMOTE-LOG: "
  std::string getLogMessagePrefix(const std::string& environmentId, const std::string& name) override;
  // The remote lines are logged under the same prefix: "<id> deploy_script REMOTE-LOG:  STDOUT: <line>".
  std::string stdoutLogPrefix(const std::string& environmentId) override { return getLogMessagePrefix(environmentId, "deploy_script"); }
};

class OmbrixDeploymentOutputCallbacks final : public app::daemon::ssh::deploy::SshDeployOutputCallbacks<OmbrixDeployResult> {
 public:
  OmbrixDeploymentOutputCallbacks(std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> statusTracker,
                                  std::shared_ptr<app::logger::Logger> logger);
  quill::runtime::Task<void> handleCustomStdoutLine(std::string line) override;
  std::optional<OmbrixDeployResult> tryParseResult(const std::string& line) override;
  std::optional<int32_t> agentPid() const;

 private:
  std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> tracker_;
  std::shared_ptr<app::logger::Logger> logger_;
  std::atomic<int64_t> pid_{-1};
};

class OmbrixDeploymentTlsDataProvider final : public app::daemon::ssh::deploy::SshDeployStdinDataProvider {
 public:
  explicit OmbrixDeploymentTlsDataProvider(std::shared_ptr<const TlsServerData> data) : data_(std::move(data)) {}
  std::optional<std::string> getStdinData() override;

 private:
  std::shared_ptr<const TlsServerData> data_;
};

class OmbrixDeploymentSession {
 public:
  OmbrixDeploymentSession(OmbrixDeploymentContext context,
                          std::shared_ptr<OmbrixArchiveDownloader> archiveDownloader = DefaultOmbrixArchiveDownloader::shared());
  quill::runtime::Task<OmbrixDeployment> deploy();
  static std::exception_ptr errorFromExitCode(std::optional<int32_t> exitCode);

 private:
  quill::runtime::Task<OmbrixDeployment> runEngine();

  OmbrixDeploymentContext context_;
  std::shared_ptr<OmbrixDeploymentOutputCallbacks> output_;
  std::unique_ptr<app::daemon::ssh::deploy::SshDeploySession<OmbrixDeployResult>> engine_;
};

// The deployment logger, tagged "OmbrixDeployer".
const std::shared_ptr<app::logger::Logger>& deployerLogger();

}  // namespace app::daemon::ombrix::deploy
