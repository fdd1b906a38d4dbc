#include "daemon/endpoints/ombrix/ombrix_api.h"

#include "daemon/core/shared/paths.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/ombrix/visit.h"
#include "daemon/sshdeploy/connection.h"

namespace app::daemon::endpoints::ombrix::server {

namespace rt = quill::runtime;
namespace om = app::daemon::ombrix;
namespace st = app::daemon::ombrix::statuses::status;
namespace ws = shared::ws;
using app::daemon::ombrix::Overloaded;

namespace {

// Ends the forwarding of statuses at the first terminal one.
QUILL_DECLARE_ERROR(TerminalReached, quill::util::Error);
}  // namespace

DaemonOmbrixApiServerImpl::DaemonOmbrixApiServerImpl(std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService,
                                                     std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                                     std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> sshConnectionRegistry,
                                                     std::shared_ptr<om::OmbrixConnectionService> ombrixConnectionService,
                                                     std::function<bool()> isSnapshotEnvironment)
    : sshConnectionService_(std::move(sshConnectionService)),
      promptHandlerRegistry_(std::move(promptHandlerRegistry)),
      sshConnectionRegistry_(std::move(sshConnectionRegistry)),
      ombrixConnectionService_(std::move(ombrixConnectionService)),
      isSnapshotEnvironment_(std::move(isSnapshotEnvironment)) {
  if (!sshConnectionService_) throw quill::util::IllegalArgumentException("sshConnectionService");
  if (!promptHandlerRegistry_) throw quill::util::IllegalArgumentException("promptHandlerRegistry");
  if (!sshConnectionRegistry_) throw quill::util::IllegalArgumentException("sshConnectionRegistry");
  if (!ombrixConnectionService_) throw quill::util::IllegalArgumentException("ombrixConnectionService");
}

bool DaemonOmbrixApiServerImpl::defaultSnapshotEnvironment() { return app::daemon::shared::EnvFuncs::isSnapshotEnvironment(); }

om::OmbrixDeploymentSettings DaemonOmbrixApiServerImpl::toDomain(const shared::model::OmbrixConfig& config) const {
  om::OmbrixDeploymentSettings settings;
  if (config.listeningPort) {
    settings.endpoint = om::endpoint::FixedPort{config.listeningAddress, *config.listeningPort};
  } else {
    settings.endpoint = om::endpoint::RandomPort{config.listeningAddress};
  }
  settings.autoReconnect = config.autoReconnect.value_or(false);
  settings.noShutdownOnDisconnect = config.noShutdownOnDisconnect;
  settings.selfDeleteOnExit = config.selfDeleteOnExit;
  if (config.localSnapshotPath && isSnapshotEnvironment_() && !config.localSnapshotPath->empty() &&
      config.localSnapshotPath->find('\0') == std::string::npos) {
    settings.localSnapshotPath = std::filesystem::path(*config.localSnapshotPath);
  }
  if (config.tlsConfig) {
    const auto& tls = *config.tlsConfig;
    settings.tlsServerData = std::make_shared<om::TlsServerData>(tls.serverCertificatePem, tls.serverPrivateKeyPem, tls.caCertificatePem);
    settings.tlsClientData =
        std::make_shared<om::TlsClientData>(tls.authority, tls.caCertificatePem, tls.clientCertificatePem, tls.clientPrivateKeyPem);
  }
  return settings;
}

Task<shared::model::OmbrixDeployResponse> DaemonOmbrixApiServerImpl::deploy(shared::model::OmbrixDeployRequest request) {
  if (!om::isValidOmbrixVersion(request.ombrixVersion)) {
    throw quill::util::IllegalArgumentException("Invalid Ombrix version: 1 to 128 characters of letters, digits, '.', '_' and '-', "
                                                "neither '.' nor '..', expected");
  }
  const auto context = sshConnectionRegistry_->get(request.connectionHandle);
  auto bridge = promptHandlerRegistry_->get(request.connectionHandle);
  auto config = std::make_shared<app::daemon::endpoints::ssh::ApiOpenSshConfigImpl>(bridge, std::nullopt,
                                                                                     app::daemon::openssh::SshOutputDumpFilter::NoOp());
  auto connection = co_await sshConnectionService_->connect(config, context.connectionInfo);
  auto settings = toDomain(request.ombrixConfig);
  const std::string sessionId = co_await ombrixConnectionService_->startDeploy(app::daemon::ssh::deploy::sshConnectionOf(connection),
                                                                               request.ombrixVersion, std::move(settings));
  co_return shared::model::OmbrixDeployResponse(shared::model::OmbrixDeploySuccess{sessionId});
}

Task<shared::model::TerminateOmbrixSessionResponse> DaemonOmbrixApiServerImpl::terminateSession(
    shared::model::TerminateOmbrixSessionRequest request) {
  const bool success = co_await ombrixConnectionService_->terminateSession(request.sessionId);
  co_return shared::model::TerminateOmbrixSessionResponse{success};
}

ws::OmbrixDeploymentStatus ModelConversionsFuncs::toApi(const om::statuses::OmbrixDeploymentStatus& status) {
  return std::visit(
      Overloaded{
          [](const st::NotStarted&) -> ws::OmbrixDeploymentStatus { return ws::NotStarted{}; },
          [](const st::FoundLocalInstallation& s) -> ws::OmbrixDeploymentStatus { return ws::FoundLocalInstallation{s.installationPath}; },
          [](const st::DownloadingNewOmbrix& s) -> ws::OmbrixDeploymentStatus { return ws::DownloadingNewOmbrix{s.snapshotUrl}; },
          [](const st::DownloadingLocalSnapshot& s) -> ws::OmbrixDeploymentStatus {
            return ws::DownloadingLocalSnapshot{s.snapshotPath, static_cast<double>(s.progress)};
          },
          [](const st::SelfCheckCompleted& s) -> ws::OmbrixDeploymentStatus { return ws::SelfCheckCompleted{s.version, s.archString, s.pid}; },
          [](const st::SuccessfullyDeployedOmbrix& s) -> ws::OmbrixDeploymentStatus {
            return ws::SuccessfullyDeployedOmbrix{s.remotePort, s.localProxyPort};
          },
          [](const st::FailedToDeployOmbrix& s) -> ws::OmbrixDeploymentStatus {
            const auto* error = om::errors::asDeployError(s.error);
            if (!error) return ws::FailedToDeployOmbrix{"unexpected_error", ""};
            return ws::FailedToDeployOmbrix{om::errors::OmbrixDeployErrorTypes::wireName(error->type()), error->text()};
          },
          [](const st::OmbrixStopped& s) -> ws::OmbrixDeploymentStatus { return ws::OmbrixStopped{s.exitCode}; },
          [](const st::ReconnectStopped& s) -> ws::OmbrixDeploymentStatus { return ws::ReconnectStopped{st::wireName(s.reason)}; },
      },
      status);
}

Task<void> DaemonOmbrixWsApiServerImpl::status(std::string sessionId, Channel<ws::OmbrixDeploymentStatus> outgoing) {
  auto tracker = om::statuses::OmbrixDeploymentTrackerRegistry::instance().getStatusFlow(sessionId);
  // Every status before the first terminal one, as it comes.
  bool terminalReached = false;
  try {
    const auto forward = [outgoing](om::statuses::OmbrixDeploymentStatus status) -> Task<void> {
      if (om::statuses::isTerminal(status)) throw TerminalReached();
      ws::OmbrixDeploymentStatus message = ModelConversionsFuncs::toApi(status);
      co_await outgoing.Send(std::move(message));
    };
    co_await tracker->statusFlow().Collect(forward);
  } catch (const TerminalReached&) {
    terminalReached = true;
  }
  if (!terminalReached) co_return;
  // Then the first terminal status of a new subscription, which begins with the latest status.
  const auto terminal = co_await tracker->statusFlow().First([](const om::statuses::OmbrixDeploymentStatus& s) { return om::statuses::isTerminal(s); });
  ws::OmbrixDeploymentStatus last = ModelConversionsFuncs::toApi(terminal);
  co_await outgoing.Send(std::move(last));
}

}  // namespace app::daemon::endpoints::ombrix::server
