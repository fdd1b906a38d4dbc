#include "daemon/toolagent/deploy/variables.h"

#include "daemon/toolagent/deploy/connection_details.h"
#include "kernel/runtime/scope.h"

#include <openssl/rand.h>

namespace app::daemon::agent::deploy {
namespace {

namespace rt = quill::runtime;

void putUrl(PossibleUrls& urls, const std::string& url, const std::string& sha256) {
  for (auto& [known, digest] : urls) {
    if (known == url) {
      digest = sha256;  // one entry, at its first place, with the later value
      return;
    }
  }
  urls.emplace_back(url, sha256);
}

}  // namespace

std::optional<std::string> uriScheme(const std::string& uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const char c = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return uri.substr(0, colon);
}

std::string SatchelAgentDeployUtilsFuncs::urlKey(Os os) {
  switch (os) {
    case Os::Linux: return "linux";
    case Os::Mac: return "macos";
    case Os::Windows: return "windows";
  }
  return "linux";
}

std::string SatchelAgentDeployUtilsFuncs::urlKey(CpuArch arch) { return arch == CpuArch::X86_64 ? "x86_64" : "aarch64"; }

std::vector<Platform> SatchelAgentDeployUtils::agentPlatforms() {
  std::vector<Platform> platforms;
  for (const Os os : {Os::Linux, Os::Windows, Os::Mac}) {
    platforms.push_back({os, CpuArch::X86_64});
    platforms.push_back({os, CpuArch::ARM64});
  }
  return platforms;
}

const PlatformMap<std::string>& SatchelAgentDeployUtils::platformSuffixes() {
  static const PlatformMap<std::string> suffixes = {
      {{Os::Linux, CpuArch::X86_64}, "Linux_x86_64"},     {{Os::Linux, CpuArch::ARM64}, "Linux_aarch64"},
      {{Os::Windows, CpuArch::X86_64}, "Windows_AMD64"},  {{Os::Windows, CpuArch::ARM64}, "Windows_ARM64"},
      {{Os::Mac, CpuArch::X86_64}, "Darwin_x86_64"},      {{Os::Mac, CpuArch::ARM64}, "Darwin_arm64"}};
  return suffixes;
}

std::string SatchelAgentDeployUtils::suffixOf(const Platform& platform) {
  for (const auto& [known, suffix] : platformSuffixes()) {
    if (known == platform) return suffix;
  }
  throw quill::util::IllegalStateException("No platform suffix");
}

std::string SatchelAgentDeployUtils::newRunScriptName() {
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw quill::util::IllegalStateException("No random bytes for the run script name");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name + ".bat";
}

std::string SatchelAgentDeployUtils::runtimeName(const std::string& url) {
  const size_t slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  static constexpr std::string_view kTarGz = ".tar.gz";
  if (name.size() >= kTarGz.size() && name.compare(name.size() - kTarGz.size(), kTarGz.size(), kTarGz) == 0) {
    name.resize(name.size() - kTarGz.size());
  }
  return name;
}

std::string SatchelAgentDeployUtils::inlineUrl(const DaemonDistributionInfo& build, const Platform& platform) {
  return "inline://satchelcli-" + build.sha256 + ".tar.gz?os=" + SatchelAgentDeployUtilsFuncs::urlKey(platform.first) +
         "&arch=" + SatchelAgentDeployUtilsFuncs::urlKey(platform.second);
}

PreparedVariables SatchelAgentDeployUtils::prepareVariablesToSet(bool forcefulDeploy,
                                                                 const PlatformMap<std::optional<DaemonDistributionInfo>>& agentBuilds,
                                                                 const PlatformMap<std::string>& agentVersions,
                                                                 const std::string& runScriptName, bool offlineMode, int minFreeMb,
                                                                 const PlatformMap<DaemonDistributionInfo>& runtimeDistributions) {
  PreparedVariables out;
  auto& vars = out.variablesToSet;
  vars.emplace_back("forceful_deploy", forcefulDeploy ? "true" : "false");
  vars.emplace_back("offline_mode", offlineMode ? "true" : "false");
  for (const auto& [platform, build] : agentBuilds) {
    const std::string suffix = suffixOf(platform);
    std::string version;
    for (const auto& [known, text] : agentVersions) {
      if (known == platform) version = text;
    }
    vars.emplace_back("cli_version_" + suffix, version);
    if (!build) continue;
    vars.emplace_back("cli_sha256_" + suffix, build->sha256);
    if (uriScheme(build->uri) == std::optional<std::string>("file")) {
      vars.emplace_back("cli_url_" + suffix, inlineUrl(*build, platform));
    } else {
      putUrl(out.possibleUrlsToDownload, build->uri, build->sha256);
      vars.emplace_back("cli_url_" + suffix, build->uri);
    }
  }
  for (const auto& [platform, runtime] : runtimeDistributions) {
    const std::string suffix = suffixOf(platform);
    vars.emplace_back("lumenrt_url_" + suffix, runtime.uri);
    vars.emplace_back("lumenrt_name_" + suffix, runtimeName(runtime.uri));
    vars.emplace_back("lumenrt_sha256_" + suffix, runtime.sha256);
    putUrl(out.possibleUrlsToDownload, runtime.uri, runtime.sha256);
  }
  for (const char* empty : {"cache_dir", "cli_path", "java_path"}) vars.emplace_back(empty, "");
  vars.emplace_back("min_free_mb", std::to_string(minFreeMb));
  vars.emplace_back("cli_debug_port", "");
  vars.emplace_back("cli_debug_suspend", "");
  vars.emplace_back("run_script_name", runScriptName);
  return out;
}

Task<std::pair<PlatformMap<std::optional<DaemonDistributionInfo>>, PlatformMap<std::string>>> SatchelAgentDeployUtils::getAgentBuilds(
    DaemonAgentDistributionProvider& provider) {
  const auto platforms = agentPlatforms();
  DaemonAgentDistributionProvider* lookup = &provider;
  auto lookups = [lookup, platforms](rt::Scope scope) -> Task<PlatformMap<std::optional<DaemonDistributionInfo>>> {
    std::vector<rt::Deferred<std::optional<DaemonDistributionInfo>>> pending;
    for (const auto& platform : platforms) pending.push_back(scope.Async(lookup->getAgentDistribution(platform.first, platform.second)));
    PlatformMap<std::optional<DaemonDistributionInfo>> builds;
    for (size_t i = 0; i < platforms.size(); ++i) {
      auto build = co_await pending[i].Await();
      builds.emplace_back(platforms[i], std::move(build));
    }
    co_return builds;
  };
  auto builds = co_await rt::CoroutineScope(lookups);
  PlatformMap<std::string> versions;
  for (const auto& platform : platforms) versions.emplace_back(platform, provider.buildNumber());
  co_return std::make_pair(std::move(builds), std::move(versions));
}

PlatformMap<DaemonDistributionInfo> SatchelAgentDeployUtils::getJreDistributions(DaemonAgentDistributionProvider& provider) {
  PlatformMap<DaemonDistributionInfo> runtimes;
  for (const auto& [platform, suffix] : platformSuffixes()) {
    auto runtime = provider.lumenrtDistributionProvider().getLumenrtDistribution(platform.first, platform.second);
    if (!runtime) {
      deployerLogger()->warn("Couldn't find JRE distribution for " + std::string(app::os::name(platform.first)) + ", " +
                             std::string(app::os::name(platform.second)) + ".");
      continue;
    }
    runtimes.emplace_back(platform, std::move(*runtime));
  }
  return runtimes;
}

Task<PreparedVariables> SatchelAgentDeployUtils::prepareVariablesToSet(DaemonAgentDistributionProvider& provider, bool forcefulDeploy,
                                                                       bool offlineMode, int minFreeMb) {
  auto [builds, versions] = co_await getAgentBuilds(provider);
  const auto runtimes = getJreDistributions(provider);
  co_return prepareVariablesToSet(forcefulDeploy, builds, versions, newRunScriptName(), offlineMode, minFreeMb, runtimes);
}

}  // namespace app::daemon::agent::deploy
