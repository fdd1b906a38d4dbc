#include "daemon/ombrix/deployer.h"

#include "applib/logger/failure_text.h"
#include "daemon/ombrix/visit.h"
#include "daemon/sshdeploy/deploy_scripts.h"
#include "daemon/sshdeploy/line_protocol.h"
#include "kernel/base/cancellation.h"

#include <nlohmann/json.hpp>

#include <set>

namespace app::daemon::ombrix::deploy {

namespace rt = quill::runtime;
namespace sd = app::daemon::ssh::deploy;
using rt::Task;

namespace {

constexpr std::string_view kStatusPrefix = "~STATUS: ";
constexpr std::string_view kSelfCheckPrefix = "~SELF-CHECK:";
constexpr std::string_view kOutputPrefix = "~OUTPUT: ";

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

nlohmann::json strictObject(const std::string& text, const std::set<std::string>& keys, const char* record) {
  nlohmann::json json = nlohmann::json::parse(text);
  if (!json.is_object()) throw quill::util::IllegalArgumentException(std::string(record) + ": not a JSON object");
  for (const auto& [key, value] : json.items()) {
    if (!keys.count(key)) throw quill::util::IllegalArgumentException(std::string(record) + ": unknown key '" + key + "'");
  }
  for (const auto& key : keys) {
    if (!json.contains(key)) throw quill::util::IllegalArgumentException(std::string(record) + ": missing key '" + key + "'");
  }
  return json;
}

int32_t int32Of(const nlohmann::json& value, const char* key) {
  if (!value.is_number_integer()) throw quill::util::IllegalArgumentException(std::string("not an integer: ") + key);
  const auto number = value.get<int64_t>();
  if (number < INT32_MIN || number > INT32_MAX) throw quill::util::IllegalArgumentException(std::string("out of range: ") + key);
  return static_cast<int32_t>(number);
}

std::string stringOf(const nlohmann::json& value, const char* key) {
  if (!value.is_string()) throw quill::util::IllegalArgumentException(std::string("not a string: ") + key);
  return value.get<std::string>();
}


}  // namespace

const std::shared_ptr<app::logger::Logger>& deployerLogger() {
  static const std::shared_ptr<app::logger::Logger> log = app::logger::taggedLogger("OmbrixDeployer");
  return log;
}

OmbrixDeployResult OmbrixResultFuncs::decodeDeployResult(const std::string& text) {
  const auto json = strictObject(text, {"remote_port"}, "OmbrixDeployResult");
  return OmbrixDeployResult{int32Of(json["remote_port"], "remote_port")};
}

OmbrixSelfCheckResult OmbrixResultFuncs::decodeSelfCheck(const std::string& text) {
  const auto json = strictObject(text, {"ombrix_version", "architecture", "pid"}, "OmbrixSelfCheckResult");
  return OmbrixSelfCheckResult{stringOf(json["ombrix_version"], "ombrix_version"), stringOf(json["architecture"], "architecture"),
                               int32Of(json["pid"], "pid")};
}

std::shared_ptr<DefaultOmbrixDeployer> DefaultOmbrixDeployer::shared() {
  static const auto deployer = std::make_shared<DefaultOmbrixDeployer>();
  return deployer;
}

Task<OmbrixDeployment> DefaultOmbrixDeployer::deploy(OmbrixDeploymentContext context) {
  auto session = std::make_shared<OmbrixDeploymentSession>(std::move(context), archiveDownloader_);
  co_return co_await session->deploy();
}

std::string OmbrixDeploymentLoggingCallbacks::getLogMessagePrefix(const std::string& environmentId, const std::string&) {
  return environmentId + " deploy_script REMOTE-LOG: ";
}

OmbrixDeploymentOutputCallbacks::OmbrixDeploymentOutputCallbacks(std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> statusTracker,
                                                                 std::shared_ptr<app::logger::Logger> logger)
    : tracker_(std::move(statusTracker)), logger_(std::move(logger)) {}

Task<void> OmbrixDeploymentOutputCallbacks::handleCustomStdoutLine(std::string line) {
  if (line.rfind(kStatusPrefix, 0) == 0) {
    auto status = statuses::OmbrixDeploymentStatusFuncs::createFromStatusLine(trim(line.substr(kStatusPrefix.size())));
    co_await tracker_->updateStatus(std::move(status));
  }
  if (line.rfind(kSelfCheckPrefix, 0) == 0) {
    auto payload = sd::SshDeployLineProtocol::extractJsonPayload(line, std::string(kSelfCheckPrefix));
    const auto check = OmbrixResultFuncs::decodeSelfCheck(payload ? *payload : trim(line.substr(kSelfCheckPrefix.size())));
    pid_.store(check.pid);
    statuses::OmbrixDeploymentStatus status = statuses::status::SelfCheckCompleted{check.version, check.cpuArch, check.pid};
    co_await tracker_->updateStatus(std::move(status));
  }
}

std::optional<OmbrixDeployResult> OmbrixDeploymentOutputCallbacks::tryParseResult(const std::string& line) {
  auto payload = sd::SshDeployLineProtocol::extractJsonPayload(line, std::string(kOutputPrefix));
  if (!payload) return std::nullopt;
  auto result = OmbrixResultFuncs::decodeDeployResult(*payload);
  logger_->info("Ombrix listens on port: " + std::to_string(result.remotePort) + " -> exiting deploy process");
  return result;
}

std::optional<int32_t> OmbrixDeploymentOutputCallbacks::agentPid() const {
  const int64_t pid = pid_.load();
  if (pid < 0) return std::nullopt;
  return static_cast<int32_t>(pid);
}

std::optional<std::string> OmbrixDeploymentTlsDataProvider::getStdinData() {
  if (!data_) return std::nullopt;
  return data_->serializeTlsText();
}

OmbrixDeploymentSession::OmbrixDeploymentSession(OmbrixDeploymentContext context, std::shared_ptr<OmbrixArchiveDownloader> archiveDownloader)
    : context_(std::move(context)) {
  auto handler = std::make_shared<OmbrixDownloadRequestHandler>(context_.distribution, context_.localPath, context_.statusTracker,
                                                                context_.coroutineScope, context_.sshConnection, std::move(archiveDownloader));
  output_ = std::make_shared<OmbrixDeploymentOutputCallbacks>(context_.statusTracker, deployerLogger());
  auto adapter = std::make_shared<OmbrixDeploymentDownloadRequestHandler>(handler, deployerLogger());
  auto stdinData = std::make_shared<OmbrixDeploymentTlsDataProvider>(context_.tlsServerData);
  engine_ = std::make_unique<sd::SshDeploySession<OmbrixDeployResult>>(
      sd::DeploymentTarget::Auto, context_.sshConnection, context_.coroutineScope, context_.envVariables, context_.environmentId,
      deployerLogger(), std::make_shared<sd::ResourceDeployScripts>("ombrix"), output_, adapter,
      std::make_shared<OmbrixDeploymentLoggingCallbacks>(), stdinData);
}

std::exception_ptr OmbrixDeploymentSession::errorFromExitCode(std::optional<int32_t> exitCode) {
  using namespace errors;
  switch (exitCode.value_or(-1000)) {
    case 82: return std::make_exception_ptr(NoDiskSpace());
    case 83:
    case 90: return std::make_exception_ptr(DownloadError());
    case 84: return std::make_exception_ptr(LaunchError("ombrix", nullptr));
    case 85: return std::make_exception_ptr(SelfCheckError());
    case 87: return std::make_exception_ptr(UnsupportedOSError());
    case 88: return std::make_exception_ptr(UntarError());
    case 89: return std::make_exception_ptr(TarMissing());
    default:
      return std::make_exception_ptr(SshDeployFailed("Exit Code: " + (exitCode ? std::to_string(*exitCode) : std::string("null"))));
  }
}

Task<OmbrixDeployment> OmbrixDeploymentSession::runEngine() {
  auto outcome = co_await engine_->deployEverything();
  auto output = output_;
  co_return std::visit(
      Overloaded{
          [output](sd::deployment_result::Connected<OmbrixDeployResult>& connected) -> OmbrixDeployment {
            return OmbrixDeployment{connected.process, connected.result.remotePort, output->agentPid()};
          },
          [](sd::deployment_result::Upload& upload) -> OmbrixDeployment {
            if (errors::asDeployError(upload.cause)) std::rethrow_exception(upload.cause);
            throw errors::UploadError(upload.cause);
          },
          [](sd::deployment_result::PowershellCoreNotSupported&) -> OmbrixDeployment { throw errors::PowershellCoreNotSupported(); },
          [](sd::deployment_result::ProcessFailed& failed) -> OmbrixDeployment {
            if (auto error = errors::SshDeployErrorMapperFuncs::toDeployError(failed.sshErrors)) std::rethrow_exception(*error);
            std::rethrow_exception(errorFromExitCode(failed.exitCode));
          },
      },
      outcome);
}

Task<OmbrixDeployment> OmbrixDeploymentSession::deploy() {
  std::exception_ptr failure;
  try {
    co_return co_await runEngine();
  } catch (...) {  // cancellations and deploy errors pass on unlogged below
    failure = std::current_exception();
  }
  if (!rt::IsCancellation(failure) && !errors::asDeployError(failure)) {
    auto message = app::logger::failureMessage(failure);
    deployerLogger()->error("Failed to deploy Ombrix: " + (message ? *message : std::string("null")), failure);
  }
  std::rethrow_exception(failure);
}

}  // namespace app::daemon::ombrix::deploy
