#pragma once
// The system connection "/system/connection": the agent's welcome (its version) or its request to drop
// the connection, and the daemon's answer whether the agent has to be deployed again.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/toolagent/records/bare_name.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::agent::endpoints::system::shared::ws {

struct AgentVersion {
  int32_t number = 0;
  std::string date;
  std::optional<std::string> agentVersion;  // required key, may be null
  bool operator==(const AgentVersion&) const = default;
};
QUILL_RECORD(AgentVersion, number, date, agentVersion)

struct Welcome {
  static constexpr std::string_view kTag = "welcome";
  AgentVersion agentVersion;
  bool concurrentConnection = false;
  bool operator==(const Welcome&) const = default;
};
QUILL_RECORD(Welcome, agentVersion, concurrentConnection)

TOOLAGENT_BARE_NAME_RECORD(DropConnection, "dropConnection")

using SystemConnectionServerMessage = std::variant<Welcome, DropConnection>;

struct UpdateNeeded {
  static constexpr std::string_view kTag = "updateNeeded";
  bool dropConcurrentConnection = false;
  bool operator==(const UpdateNeeded&) const = default;
};
QUILL_RECORD(UpdateNeeded, dropConcurrentConnection)

struct UpdateNotNeeded {
  static constexpr std::string_view kTag = "updateNotNeeded";
  bool dropConcurrentConnection = false;
  bool operator==(const UpdateNotNeeded&) const = default;
};
QUILL_RECORD(UpdateNotNeeded, dropConcurrentConnection)

using SystemConnectionClientMessage = std::variant<UpdateNeeded, UpdateNotNeeded>;

}  // namespace app::daemon::agent::endpoints::system::shared::ws

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<app::daemon::agent::endpoints::system::shared::ws::SystemConnectionServerMessage> = true;
template <>
inline constexpr bool kTagFirst<app::daemon::agent::endpoints::system::shared::ws::SystemConnectionClientMessage> = true;
}  // namespace app::daemon::endpoints::runtime::shared
