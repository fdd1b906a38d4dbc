#include "daemon/sshdeploy/text_units.h"
#include "daemon/toolagent/deploy/deployer.h"

namespace app::daemon::agent::deploy {

std::string DeployScripts::getResourceAsString(const std::string& path, app::daemon::ssh::deploy::ResourceCharset charset) const {
  const auto bytes = findAgentDeployResource(path);
  // The bootstraps are the engine's own.
  if (!bytes) return ResourceDeployScripts::getResourceAsString(path, charset);
  if (charset == app::daemon::ssh::deploy::ResourceCharset::Utf8) return std::string(*bytes);
  std::string_view body = *bytes;
  bool bigEndian = true;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xFE) {
    bigEndian = false;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFE && static_cast<unsigned char>(body[1]) == 0xFF) {
    body.remove_prefix(2);
  }
  return app::daemon::ssh::deploy::fromUtf16(body, bigEndian);
}

}  // namespace app::daemon::agent::deploy
