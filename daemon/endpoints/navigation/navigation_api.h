#pragma once
// POST /navigation/open/url: a local file or directory, named by a file: URL, opened in a local IDE
// installation that an optional tool selector narrows.

#include "daemon/apps/applications.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/server/http_server.h"

#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::navigation {

namespace model {

// Any text that names no other family reads as unknown_default_open_api.
enum class ToolFamily { larkspur, unknown_default_open_api };
QUILL_RECORD_ENUM(ToolFamily, larkspur, unknown_default_open_api)

struct ToolSelector {
  ToolFamily family = ToolFamily::larkspur;
  std::optional<std::string> productCode;
  std::optional<std::string> minVersion;  // included
  std::optional<std::string> maxVersion;  // excluded
  bool operator==(const ToolSelector&) const = default;
};
QUILL_RECORD(ToolSelector, family, productCode, minVersion, maxVersion)
QUILL_RECORD_DEFAULTS(ToolSelector, productCode, minVersion, maxVersion)
QUILL_JSON_SERIAL_NAME(ToolSelector, "com.velmora.app.daemon.endpoints.navigation.shared.model.ToolSelector")

struct OpenUrlRequest {
  std::string url;
  std::optional<ToolSelector> selector;  // none: any installation of any family
  bool operator==(const OpenUrlRequest&) const = default;
};
QUILL_RECORD(OpenUrlRequest, url, selector)
QUILL_RECORD_DEFAULTS(OpenUrlRequest, selector)
QUILL_JSON_SERIAL_NAME(OpenUrlRequest, "com.velmora.app.daemon.endpoints.navigation.shared.model.OpenUrlRequest")

// The family's JSON text.
std::string familyText(ToolFamily family);

}  // namespace model

namespace server {

using quill::runtime::Task;

class DaemonNavigationApiServer {
 public:
  virtual ~DaemonNavigationApiServer() = default;
  // Returns once the path has been handed to the chosen installation.
  virtual Task<void> openUrl(model::OpenUrlRequest request) = 0;
};

class DaemonNavigationApiServerImpl final : public DaemonNavigationApiServer {
 public:
  Task<void> openUrl(model::OpenUrlRequest request) override;
};

// The registry's selection criteria for a tool selector, texts unchanged.
app::daemon::applications::ApplicationSelector toApplicationSelector(const model::ToolSelector& selector);

void installDaemonNavigationApi(app::daemon::endpoints::runtime::server::Routing& routing,
                                std::shared_ptr<DaemonNavigationApiServer> api);

}  // namespace server

}  // namespace app::daemon::endpoints::navigation
