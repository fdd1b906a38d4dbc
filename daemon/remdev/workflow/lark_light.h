#pragma once
// Whether a frontend launch uses Lark Light, and the arguments it gets: each flag and its value are one
// whole argument of the launch's argument list, never text for a shell.

#include "daemon/remdev/records/session_messages.h"
#include "daemon/remdev/workflow/backend_selection.h"
#include "daemon/toolagent/records/tool_records.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::products::larkspur::remDev::deploy {

using app::daemon::endpoints::remDev::ws::LarkLightLaunchDecision;
using app::daemon::toolagent::records::HostOs;

namespace lark_light_decision {
struct Launch {
  std::vector<std::string> frontendArgs;
  bool operator==(const Launch&) const = default;
};
QUILL_RECORD(Launch, frontendArgs)
struct Skip {
  std::string reason;
  bool operator==(const Skip&) const = default;
};
QUILL_RECORD(Skip, reason)
}  // namespace lark_light_decision
using LarkLightDecision = std::variant<lark_light_decision::Launch, lark_light_decision::Skip>;

struct LarkLightSshHost {
  std::optional<std::string> user;
  std::string host;
  std::optional<int32_t> port;
  std::vector<std::string> privateKeyPaths;
  bool operator==(const LarkLightSshHost&) const = default;
};
QUILL_RECORD(LarkLightSshHost, user, host, port, privateKeyPaths)

struct LarkLightLaunchArgsFuncs {
  static LarkLightDecision resolveLarkLightLaunch(const BackendAction& action,
                                                  const std::optional<std::string>& projectPath,
                                                  const std::optional<std::string>& frontendEelRoot,
                                                  const LarkLightLaunchDecision& larkLightMode,
                                                  std::optional<HostOs> os, const LarkLightSshHost& sshHost);
  static std::vector<std::string> buildLarkLightLaunchFlags(std::optional<HostOs> os,
                                                            const LarkLightSshHost& sshHost,
                                                            const std::optional<std::string>& projectPath,
                                                            bool withIdentityFiles);
  // The root without its trailing "/", one "/", the path without its leading "/"; an absent or empty
  // path gives the root unchanged.
  static std::string joinLaunchPath(const std::string& root, const std::optional<std::string>& path);
  // "linux", "macos", "windows"; none for an unknown or absent OS.
  static std::optional<std::string> toLaunchFlagValue(std::optional<HostOs> os);
  // The OS's constant name, or "no OS".
  static std::string hostOsName(std::optional<HostOs> os);
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
