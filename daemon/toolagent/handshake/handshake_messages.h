#pragma once
// The line handshake of older tool agents: one compact JSON object per line, tagged by "type" (written
// first). The version and capability records travel inside the hello messages.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/toolagent/records/bare_name.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::agent::handshake {

// Every protocol failure of the handshake: a message and an optional cause.
QUILL_DECLARE_ERROR(AgentHandshakeException, quill::util::Error);

struct AgentHandshakeVersionNumber {
  int32_t number = 0;  // not 0: the deprecated numbered scheme
  std::string date;
  std::optional<std::string> agentVersion;
  bool operator==(const AgentHandshakeVersionNumber&) const = default;
  // Orders by `number` alone: -1, 0 or +1.
  int compareTo(const AgentHandshakeVersionNumber& other) const { return number < other.number ? -1 : number > other.number ? 1 : 0; }
};
QUILL_RECORD(AgentHandshakeVersionNumber, number, date, agentVersion)
QUILL_RECORD_DEFAULTS(AgentHandshakeVersionNumber, agentVersion)
QUILL_JSON_SERIAL_NAME(AgentHandshakeVersionNumber, "app.daemon.agent.handshake.AgentHandshakeVersionNumber")

struct AgentHandshakeClientCapabilities {
  std::optional<std::string> dummy;
  bool operator==(const AgentHandshakeClientCapabilities&) const = default;
};
QUILL_RECORD(AgentHandshakeClientCapabilities, dummy)
QUILL_RECORD_DEFAULTS(AgentHandshakeClientCapabilities, dummy)
QUILL_JSON_SERIAL_NAME(AgentHandshakeClientCapabilities, "app.daemon.agent.handshake.AgentHandshakeClientCapabilities")

struct AgentHandshakeConcurrentConnection {
  std::string identity;
  bool operator==(const AgentHandshakeConcurrentConnection&) const = default;
};
QUILL_RECORD(AgentHandshakeConcurrentConnection, identity)
QUILL_JSON_SERIAL_NAME(AgentHandshakeConcurrentConnection, "app.daemon.agent.handshake.AgentHandshakeConcurrentConnection")

struct AgentHandshakeConcurrentConnectionsCapability {
  std::vector<AgentHandshakeConcurrentConnection> concurrentConnections;
  bool concurrentConnectionsSupport = false;
  bool operator==(const AgentHandshakeConcurrentConnectionsCapability&) const = default;
};
QUILL_RECORD(AgentHandshakeConcurrentConnectionsCapability, concurrentConnections, concurrentConnectionsSupport)
QUILL_JSON_SERIAL_NAME(AgentHandshakeConcurrentConnectionsCapability,
                       "app.daemon.agent.handshake.AgentHandshakeConcurrentConnectionsCapability")

struct AgentHandshakeServerCapabilities {
  AgentHandshakeConcurrentConnectionsCapability concurrentConnectionsCapability;
  bool operator==(const AgentHandshakeServerCapabilities&) const = default;
};
QUILL_RECORD(AgentHandshakeServerCapabilities, concurrentConnectionsCapability)
QUILL_JSON_SERIAL_NAME(AgentHandshakeServerCapabilities, "app.daemon.agent.handshake.AgentHandshakeServerCapabilities")

// ---- The nine messages ----

struct ClientHello {
  static constexpr std::string_view kTag = "client_hello";
  AgentHandshakeVersionNumber version;
  AgentHandshakeClientCapabilities capabilities;
  bool operator==(const ClientHello&) const = default;
};
QUILL_RECORD(ClientHello, version, capabilities)

struct ServerHello {
  static constexpr std::string_view kTag = "server_hello";
  AgentHandshakeVersionNumber version;
  AgentHandshakeServerCapabilities capabilities;
  bool operator==(const ServerHello&) const = default;
};
QUILL_RECORD(ServerHello, version, capabilities)

TOOLAGENT_BARE_NAME_RECORD(CheckSuccess, "check_success")

struct ClientTooOld {
  static constexpr std::string_view kTag = "client_too_old";
  AgentHandshakeVersionNumber minimalVersion;
  bool operator==(const ClientTooOld&) const = default;
};
QUILL_RECORD(ClientTooOld, minimalVersion)

struct UpdateYourself {
  static constexpr std::string_view kTag = "update_yourself";
  AgentHandshakeVersionNumber minimalVersion;
  bool operator==(const UpdateYourself&) const = default;
};
QUILL_RECORD(UpdateYourself, minimalVersion)

TOOLAGENT_BARE_NAME_RECORD(WillUpdate, "will_update")
TOOLAGENT_BARE_NAME_RECORD(UpdateDeny, "update_deny")
TOOLAGENT_BARE_NAME_RECORD(Abort, "abort")
TOOLAGENT_BARE_NAME_RECORD(Quit, "quit")

using AgentHandshakeMessage =
    std::variant<ClientHello, ServerHello, CheckSuccess, ClientTooOld, UpdateYourself, WillUpdate, UpdateDeny, Abort, Quit>;

}  // namespace app::daemon::agent::handshake

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<app::daemon::agent::handshake::AgentHandshakeMessage> = true;
}  // namespace app::daemon::endpoints::runtime::shared
