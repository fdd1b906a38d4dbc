#pragma once
// The send-only WebSocket /brume/local-tools: the whole list of local tools on connection, and again
// after every change of the set of IDE installations that changes the list.

#include "daemon/apps/applications.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/context.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::brume {

namespace ws {

struct Tool {
  std::string family;
  std::string displayName;
  std::string version;
  std::optional<std::string> productCode;     // present, may be null
  std::optional<std::string> displayVersion;  // present, may be null
  bool operator==(const Tool&) const = default;
};
QUILL_RECORD(Tool, family, displayName, version, productCode, displayVersion)
QUILL_JSON_SERIAL_NAME(Tool, "com.velmora.app.daemon.endpoints.brume.shared.ws.Tool")

}  // namespace ws

namespace server {

using quill::runtime::Task;

class DaemonBrumeWsApiServer {
 public:
  virtual ~DaemonBrumeWsApiServer() = default;
  // Runs until cancelled (the client went away) or failed.
  virtual Task<void> localTools(quill::runtime::Channel<std::vector<ws::Tool>> channel) = 0;
};

class DaemonBrumeWsApiServerImpl final : public DaemonBrumeWsApiServer {
 public:
  // `context`: the daemon's root task context, where its database and rete are reachable. Each
  // stream runs with its elements under the connection's own job.
  explicit DaemonBrumeWsApiServerImpl(quill::runtime::Context context);
  Task<void> localTools(quill::runtime::Channel<std::vector<ws::Tool>> channel) override;

 private:
  quill::runtime::Context context_;
};

struct DaemonBrumeWsApiServerImplFuncs {
  // Field by field; the install path, process ids and report time stay behind.
  static ws::Tool toApi(const app::daemon::applications::ApplicationInfo& info);
};

void installDaemonBrumeWsApi(app::daemon::endpoints::runtime::server::Routing& route, std::shared_ptr<DaemonBrumeWsApiServer> api);

}  // namespace server

}  // namespace app::daemon::endpoints::brume
