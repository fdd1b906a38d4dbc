#pragma once
// GET and POST /accounts/skerry/url: the cloud-platform base URL, read and changed through the
// configuration's handler.

#include "daemon/auth/skerry/skerry.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/base/record.h"

#include <memory>
#include <string>

namespace app::daemon::endpoints::skerry {

namespace model {
struct SkerryUrl {
  std::string url;
  bool operator==(const SkerryUrl&) const = default;
};
QUILL_RECORD(SkerryUrl, url)
}  // namespace model

namespace server {

using quill::runtime::Task;

class DaemonSkerryApiServer {
 public:
  virtual ~DaemonSkerryApiServer() = default;
  virtual Task<model::SkerryUrl> getSkerryUrl() = 0;
  virtual Task<void> setSkerryUrl(model::SkerryUrl url) = 0;
};

class DaemonSkerryApiServerImpl final : public DaemonSkerryApiServer {
 public:
  explicit DaemonSkerryApiServerImpl(std::shared_ptr<app::daemon::auth::skerry::SkerryHandler> handler) : handler_(std::move(handler)) {}
  Task<model::SkerryUrl> getSkerryUrl() override;
  Task<void> setSkerryUrl(model::SkerryUrl url) override;

 private:
  std::shared_ptr<app::daemon::auth::skerry::SkerryHandler> handler_;
};

void installDaemonSkerryApi(app::daemon::endpoints::runtime::server::Routing& routing, std::shared_ptr<DaemonSkerryApiServer> api);

}  // namespace server

}  // namespace app::daemon::endpoints::skerry
