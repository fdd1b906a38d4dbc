#pragma once
// The user's own catalogue file acp.json: local agent servers, remote agents and default MCP
// settings, read from JSON with comments. The bridge never writes it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brume/ide/catalog/text_fields.h"

namespace brume::catalog {

enum class AuthType { Skerry };

struct AgentServer {
  std::string command;
  std::vector<std::string> args;
  TextMap env;
  std::optional<bool> use_orrisa_mcp, use_custom_mcp;
  std::optional<std::vector<std::string>> orrisa_mcp_allowed_tools;
  std::optional<std::string> application_workspace;
  bool operator==(const AgentServer&) const = default;
};

struct RemoteAgent {
  std::string url;
  std::optional<std::string> token;
  std::optional<AuthType> auth_type;
  bool operator==(const RemoteAgent&) const = default;
};

struct DefaultMcpSettings {
  std::optional<bool> use_orrisa_mcp;
  bool use_custom_mcp = true;
  std::optional<std::vector<std::string>> orrisa_mcp_allowed_tools;
  bool operator==(const DefaultMcpSettings&) const = default;
};

struct AcpFile {
  std::optional<DefaultMcpSettings> default_mcp_settings;
  OrderedMap<AgentServer> agent_servers;
  OrderedMap<RemoteAgent> remote;
  bool operator==(const AcpFile&) const = default;
};

// The MCP settings a local server runs with: each of its own where it makes one, else the file's
// default (`defaults` may be null), else the built-in (on demand, custom servers on, no tool list).
struct McpChoice {
  std::optional<bool> use_orrisa_mcp;  // none: on demand
  bool use_custom_mcp = true;
  std::optional<std::vector<std::string>> orrisa_mcp_allowed_tools;
};
McpChoice mcp_choice(const AgentServer& server, const DefaultMcpSettings* defaults);
// "on", "off", or "onDemand" for none.
const char* orrisa_mcp_mode(const std::optional<bool>& use_orrisa_mcp);

// Reads prepared (comment-free) text. Throws json::Fault with " at line L column C".
AcpFile parse_acp_file(std::string_view prepared);

// The reading of acp.json: the file is missing, present with its record, or not valid (the text).
struct AcpMissing {
  bool operator==(const AcpMissing&) const = default;
};
using AcpReading = std::variant<AcpMissing, AcpFile, std::string>;

// Reads the file at `path`; never throws.
AcpReading read_acp_json(const std::string& path);
// The record from the file's bytes; throws CatalogError "acp.json is not valid" with the cause.
AcpFile acp_file_from_bytes(std::string_view bytes);

}  // namespace brume::catalog
