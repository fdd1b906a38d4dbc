#include "daemon/os/platform/mac_launch_services.h"

namespace app::daemon::os::platform {

namespace fs = std::filesystem;

std::optional<fs::path> MacLaunchServicesFuncs::appBundle(const fs::path& executable) {
  fs::path at = executable;
  for (int level = 0; level < 3; ++level) {
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
    std::error_code error;
    if (!fs::is_directory(at, error)) return std::nullopt;
  }
  const std::string name = at.filename().string();
  const std::string extension = APP_BUNDLE_EXTENSION;
  if (name.size() < extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
    return std::nullopt;
  }
  return at;
}

std::optional<fs::path> MacLaunchServicesFuncs::launchServicesBundle(const fs::path& executable, app::os::Os os, bool nativeImage,
                                                                     const std::function<bool()>& isSandboxed) {
  if (os != app::os::Os::Mac || !nativeImage) return std::nullopt;
  auto bundle = appBundle(executable);
  if (!bundle || isSandboxed()) return std::nullopt;
  return bundle;
}

std::vector<std::pair<std::string, std::string>> MacLaunchServicesFuncs::handedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::pair<std::string, std::string>> handed;
  for (const auto& [name, value] : environment) {
    const bool named = name == "PATH" || name == "SSH_AUTH_SOCK";
    const bool prefixed = name.rfind("VELMORA_DAEMON_", 0) == 0 || name.rfind("VELMORAD_", 0) == 0;
    if (named || prefixed) handed.emplace_back(name, value);
  }
  return handed;
}

std::vector<std::string> MacLaunchServicesFuncs::openCommand(const fs::path& bundle, const fs::path& standardOutput,
                                                             const fs::path& standardError,
                                                             const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> command = {OPEN_EXECUTABLE, "-n", "-g", "--stdout", standardOutput.string(), "--stderr",
                                      standardError.string()};
  for (const auto& [name, value] : environment) {
    command.push_back("--env");
    command.push_back(name + "=" + value);
  }
  command.push_back("-a");
  command.push_back(bundle.string());
  command.push_back("--args");
  command.push_back("run");
  return command;
}

}  // namespace app::daemon::os::platform
