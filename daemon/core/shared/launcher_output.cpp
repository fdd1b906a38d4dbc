#include "daemon/core/shared/launcher_output.h"

#include "kernel/base/errors.h"

#include <string_view>

namespace app::daemon::shared::launcher {

namespace {
constexpr std::string_view kKeys[] = {"pid", "processToken", "version", "socketPath",
                                      "bundlesDirectory", "dataDirectory", "logDirectory", "cacheDirectory"};
}

std::string DaemonLauncherOutput::toJson() const {
  nlohmann::ordered_json json;
  json["pid"] = pid;
  json["processToken"] = processToken ? nlohmann::ordered_json(*processToken) : nlohmann::ordered_json(nullptr);
  json["version"] = version;
  json["socketPath"] = socketPath;
  json["bundlesDirectory"] = bundlesDirectory;
  json["dataDirectory"] = dataDirectory;
  json["logDirectory"] = logDirectory;
  json["cacheDirectory"] = cacheDirectory;
  return json.dump();
}

DaemonLauncherOutput DaemonLauncherOutput::fromJson(const std::string& text) {
  const auto json = nlohmann::json::parse(text);
  std::string missing;
  for (auto key : kKeys) {
    if (!json.contains(key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) {
    throw quill::util::IllegalArgumentException("Fields [" + missing + "] are required for type DaemonLauncherOutput");
  }
  DaemonLauncherOutput output;
  output.pid = json.at("pid").get<int64_t>();
  if (!json.at("processToken").is_null()) output.processToken = json.at("processToken").get<std::string>();
  output.version = json.at("version").get<std::string>();
  output.socketPath = json.at("socketPath").get<std::string>();
  output.bundlesDirectory = json.at("bundlesDirectory").get<std::string>();
  output.dataDirectory = json.at("dataDirectory").get<std::string>();
  output.logDirectory = json.at("logDirectory").get<std::string>();
  output.cacheDirectory = json.at("cacheDirectory").get<std::string>();
  return output;
}

}  // namespace app::daemon::shared::launcher
