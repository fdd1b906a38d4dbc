#pragma once
// GET /environments and GET /environments/providers: the known environments and their providers,
// read from the database as it is when the request runs.

#include "daemon/entities/domain/environments.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/base/record.h"

#include <memory>
#include <string>
#include <vector>

namespace app::daemon::endpoints::environments {

namespace model {
struct Environment {
  std::string id;
  std::string name;
  std::string providerId;
  bool operator==(const Environment&) const = default;
};
QUILL_RECORD(Environment, id, name, providerId)

struct Provider {
  std::string id;
  std::string name;
  bool operator==(const Provider&) const = default;
};
QUILL_RECORD(Provider, id, name)
}  // namespace model

namespace server {

using quill::runtime::Task;

class DaemonEnvironmentsApiServer {
 public:
  virtual ~DaemonEnvironmentsApiServer() = default;
  virtual Task<std::vector<model::Environment>> listEnvironments() = 0;
  virtual Task<std::vector<model::Provider>> listProviders() = 0;
};

class DaemonEnvironmentsApiServerImpl final : public DaemonEnvironmentsApiServer {
 public:
  Task<std::vector<model::Environment>> listEnvironments() override;
  Task<std::vector<model::Provider>> listProviders() override;
};

struct UtilsFuncs {
  static model::Environment convert(const app::environments::EnvironmentEntity& environment);
  static model::Provider convert(const app::environments::ProviderEntity& provider);
};

void installDaemonEnvironmentsApi(app::daemon::endpoints::runtime::server::Routing& routing,
                                  std::shared_ptr<DaemonEnvironmentsApiServer> api);

}  // namespace server

}  // namespace app::daemon::endpoints::environments
