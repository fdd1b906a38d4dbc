#pragma once
// The variables of the tool agent's remote deploy scripts for all six platforms, and the plain URLs
// they name with the digest expected for each (the only URLs the daemon will fetch for the script).

#include "daemon/sshdeploy/deploy_commands.h"
#include "daemon/toolagent/deploy/distributions.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::agent::deploy {

using app::daemon::ssh::deploy::DeployVariables;
// URL text to expected SHA-256, in first-seen order.
using PossibleUrls = std::vector<std::pair<std::string, std::string>>;

struct PreparedVariables {
  DeployVariables variablesToSet;
  PossibleUrls possibleUrlsToDownload;
};

template <class V>
using PlatformMap = std::vector<std::pair<Platform, V>>;

struct SatchelAgentDeployUtils {
  // The platforms in agent order: Linux, Windows, Mac, each x86-64 then ARM64.
  static std::vector<Platform> agentPlatforms();
  // "Linux_x86_64", "Linux_aarch64", "Windows_AMD64", "Windows_ARM64", "Darwin_x86_64", "Darwin_arm64".
  static const PlatformMap<std::string>& platformSuffixes();
  static std::string suffixOf(const Platform& platform);

  static Task<PreparedVariables> prepareVariablesToSet(DaemonAgentDistributionProvider& provider, bool forcefulDeploy, bool offlineMode,
                                                       int minFreeMb);
  static PreparedVariables prepareVariablesToSet(bool forcefulDeploy, const PlatformMap<std::optional<DaemonDistributionInfo>>& agentBuilds,
                                                 const PlatformMap<std::string>& agentVersions, const std::string& runScriptName,
                                                 bool offlineMode, int minFreeMb, const PlatformMap<DaemonDistributionInfo>& runtimeDistributions);
  static Task<std::pair<PlatformMap<std::optional<DaemonDistributionInfo>>, PlatformMap<std::string>>> getAgentBuilds(
      DaemonAgentDistributionProvider& provider);
  static PlatformMap<DaemonDistributionInfo> getJreDistributions(DaemonAgentDistributionProvider& provider);
  // Twenty lower-case hexadecimal digits of fresh random bytes and ".bat".
  static std::string newRunScriptName();
  // The runtime's directory name: the URL after its last "/", less one trailing ".tar.gz".
  static std::string runtimeName(const std::string& url);
  // "inline://satchelcli-<sha256>.tar.gz?os=<key>&arch=<key>"
  static std::string inlineUrl(const DaemonDistributionInfo& build, const Platform& platform);
};

struct SatchelAgentDeployUtilsFuncs {
  static std::string urlKey(Os os);         // "linux", "macos", "windows"
  static std::string urlKey(CpuArch arch);  // "x86_64", "aarch64"
};

// The scheme of a URL text (letters before the first ":"), none when it has none.
std::optional<std::string> uriScheme(const std::string& uri);

}  // namespace app::daemon::agent::deploy
