#pragma once
// The /remDev REST area: listing the backends the tool agent has installed, preparing an SSH host
// (its tool agent deployed and reachable), and starting or retrying deployments. A thin translation
// layer: every outcome of an operation is an answer of its tagged family, status 200.
//
//   POST /remDev/listInstalledBackends, /remDev/prepareEnvironment, /remDev/retryDeployment,
//        /remDev/startDeployment, /remDev/startDeploymentFromArchive, /remDev/startDeploymentWithInstalledBackend

#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/remdev/records/rest_model.h"
#include "kernel/runtime/task.h"

#include <memory>

namespace app::daemon::endpoints::remDev::server {

namespace model = app::daemon::endpoints::remDev::shared::model;

class DaemonRemDevApiServer {
 public:
  virtual ~DaemonRemDevApiServer() = default;
  virtual quill::runtime::Task<model::ListInstalledBackendsResponse> listInstalledBackends(model::ListInstalledBackendsRequest request) = 0;
  virtual quill::runtime::Task<model::PrepareEnvironmentResponse> prepareEnvironment(model::PrepareEnvironmentRequest request) = 0;
  virtual quill::runtime::Task<model::DeploymentCommandResponse> retryDeployment(model::RetryDeploymentRequest request) = 0;
  virtual quill::runtime::Task<model::StartDeploymentResponse> startDeployment(model::StartDeploymentRequest request) = 0;
  virtual quill::runtime::Task<model::StartDeploymentResponse> startDeploymentFromArchive(model::StartDeploymentFromArchiveRequest request) = 0;
  virtual quill::runtime::Task<model::StartDeploymentResponse> startDeploymentWithInstalledBackend(
      model::StartDeploymentWithInstalledBackendRequest request) = 0;
};

struct DaemonRemDevApiServerFuncs {
  static void installDaemonRemDevApi(app::daemon::endpoints::runtime::server::Routing& route, std::shared_ptr<DaemonRemDevApiServer> api);
};

}  // namespace app::daemon::endpoints::remDev::server
