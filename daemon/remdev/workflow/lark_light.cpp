#include "daemon/remdev/workflow/lark_light.h"

#include "daemon/remdev/workflow/build_numbers.h"

namespace app::daemon::products::larkspur::remDev::deploy {

namespace {

namespace mode = app::daemon::endpoints::remDev::ws::light_launch_decision;
using lark_light_decision::Launch;
using lark_light_decision::Skip;

constexpr const char* kFlagsSince = "263.3221";
constexpr const char* kIdentityFilesSince = "263.6851";

bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}
bool forced(const LarkLightLaunchDecision& m) {
  return std::holds_alternative<mode::ForceLaunch>(m);
}

std::optional<std::string> whyNotWanted(const BackendAction& action,
                                        const std::optional<std::string>& projectPath,
                                        const LarkLightLaunchDecision& larkLightMode) {
  const std::string notRequested = "Lark Light is not requested for this launch";
  if (std::holds_alternative<backend_action::Install>(action) ||
      std::holds_alternative<backend_action::Update>(action)) {
    if (!present(projectPath)) return "there is no project to open";
    if (std::holds_alternative<mode::ForceSkip>(larkLightMode)) return notRequested;
    return std::nullopt;
  }
  if (std::holds_alternative<backend_action::LaunchInstalled>(action) && forced(larkLightMode))
    return std::nullopt;
  return notRequested;
}

}  // namespace

LarkLightDecision LarkLightLaunchArgsFuncs::resolveLarkLightLaunch(
    const BackendAction& action, const std::optional<std::string>& projectPath,
    const std::optional<std::string>& frontendEelRoot, const LarkLightLaunchDecision& larkLightMode,
    std::optional<HostOs> os, const LarkLightSshHost& sshHost) {
  if (auto reason = whyNotWanted(action, projectPath, larkLightMode)) return Skip{*reason};
  if (os != HostOs::Linux && !forced(larkLightMode)) {
    return Skip{"Lark Light requires a Linux host, but this one reports " + hostOsName(os)};
  }
  const std::string& build = buildNumberOf(action);
  if (BuildNumberUtils::compare(build, kFlagsSince) < 0) {
    if (!present(frontendEelRoot)) return Skip{"frontendEelRoot is missing"};
    return Launch{{joinLaunchPath(*frontendEelRoot, projectPath)}};
  }
  const bool withIdentityFiles = BuildNumberUtils::compare(build, kIdentityFilesSince) >= 0;
  return Launch{buildLarkLightLaunchFlags(os, sshHost, projectPath, withIdentityFiles)};
}

std::vector<std::string> LarkLightLaunchArgsFuncs::buildLarkLightLaunchFlags(
    std::optional<HostOs> os, const LarkLightSshHost& sshHost, const std::optional<std::string>& projectPath,
    bool withIdentityFiles) {
  std::vector<std::string> flags;
  if (auto value = toLaunchFlagValue(os)) flags.push_back("--os=" + *value);
  flags.push_back("--host=" + sshHost.host);
  if (sshHost.user) flags.push_back("--user=" + *sshHost.user);
  if (sshHost.port) flags.push_back("--port=" + std::to_string(*sshHost.port));
  if (present(projectPath)) flags.push_back("--path=" + *projectPath);
  if (withIdentityFiles) {
    for (const auto& key : sshHost.privateKeyPaths) flags.push_back("--identity-file=" + key);
  }
  return flags;
}

std::string LarkLightLaunchArgsFuncs::joinLaunchPath(const std::string& root,
                                                     const std::optional<std::string>& path) {
  if (!present(path)) return root;
  const size_t rootEnd = root.find_last_not_of('/');
  const size_t pathStart = path->find_first_not_of('/');
  const std::string trimmedRoot = rootEnd == std::string::npos ? "" : root.substr(0, rootEnd + 1);
  const std::string trimmedPath = pathStart == std::string::npos ? "" : path->substr(pathStart);
  return trimmedRoot + "/" + trimmedPath;
}

std::optional<std::string> LarkLightLaunchArgsFuncs::toLaunchFlagValue(std::optional<HostOs> os) {
  if (!os) return std::nullopt;
  switch (*os) {
    case HostOs::Linux:
      return "linux";
    case HostOs::Mac:
      return "macos";
    case HostOs::Windows:
      return "windows";
    case HostOs::unknown_default_open_api:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string LarkLightLaunchArgsFuncs::hostOsName(std::optional<HostOs> os) {
  return os ? quill::records::ValueText(*os) : "no OS";
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
