#include "daemon/sshdeploy/text_units.h"
#include "daemon/toolagent/deploy/deployer.h"

namespace app::daemon::agent::deploy {

std::string DeployScripts::getResourceAsString(const std::string& path, app::daemon::ssh::deploy::ResourceCharset charset) const {
  const auto bytes = findAgentDeployResource(path);
  // The bootstraps are the engine's own.
  if (!bytes) return ResourceDeployScripts::getResourceAsString(path, charset);
  if (charset == app::daemon::ssh::deploy::ResourceCharset::Utf8) return std::string(*bytes);
  // This folder's PowerShell script is stored as UTF-16 little-endian behind its byte-order mark.
  std::string_view body = *bytes;
  if (body.starts_with("\xFF\xFE")) body.remove_prefix(2);
  return app::daemon::ssh::deploy::fromUtf16(body, false);
}

}  // namespace app::daemon::agent::deploy
