#pragma once
// What one remote-development deployment is to do, independently of the API call that asked for it:
// the request (tool, build, where the backend comes from, the light-frontend mode) and the request
// resolved against its start target. Both are stored with the session and read back after a restart.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/remdev/records/session_messages.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace app::daemon::endpoints::remDev::server::deploy {

using ws::LarkLightLaunchDecision;

struct RemDevDeploymentRequest {
  std::string toolId;
  std::optional<std::string> buildNumber;
  std::optional<std::string> frontendEelRoot;
  // The stored text of the light-frontend decision: "ForceLaunch", "Undecided" or "ForceSkip".
  std::string larkLightMode = "ForceSkip";
  bool forceRequestedBuild = false;
  std::optional<std::string> backendArchivePath;
  std::optional<std::string> installedChannelId;

  // "ForceLaunch" and "Undecided" read as themselves, every other text as ForceSkip (exact case).
  LarkLightLaunchDecision larkLightLaunchDecision() const;
  bool operator==(const RemDevDeploymentRequest&) const = default;
};
QUILL_RECORD(RemDevDeploymentRequest, toolId, buildNumber, frontendEelRoot, larkLightMode, forceRequestedBuild,
             backendArchivePath, installedChannelId)
QUILL_RECORD_DEFAULTS(RemDevDeploymentRequest, buildNumber, frontendEelRoot, larkLightMode, forceRequestedBuild,
                      backendArchivePath, installedChannelId)
QUILL_JSON_SERIAL_NAME(RemDevDeploymentRequest, "com.velmora.app.daemon.endpoints.remDev.server.deploy.RemDevDeploymentRequest")

struct RemDevDeploymentRequestFuncs {
  // The stored text of a decision; none stores "ForceSkip".
  static std::string larkLightMode(const std::optional<LarkLightLaunchDecision>& decision);
};

struct ResolvedDeployment {
  RemDevDeploymentRequest request;
  std::optional<std::string> projectPath;
  std::optional<int64_t> connectionTimeoutMillis;
  std::optional<std::string> customSshExecutable;
  bool operator==(const ResolvedDeployment&) const = default;
};
QUILL_RECORD(ResolvedDeployment, request, projectPath, connectionTimeoutMillis, customSshExecutable)
QUILL_RECORD_DEFAULTS(ResolvedDeployment, projectPath, connectionTimeoutMillis, customSshExecutable)
QUILL_JSON_SERIAL_NAME(ResolvedDeployment, "com.velmora.app.daemon.endpoints.remDev.server.deploy.ResolvedDeployment")

}  // namespace app::daemon::endpoints::remDev::server::deploy
