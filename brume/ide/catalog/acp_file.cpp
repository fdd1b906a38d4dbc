/*
 * Reads the agent servers and remote agents listed in acp.json and works out the MCP settings for
 * one server. Bytes are decoded leniently, turned from JSONC into JSON and passed to a record
 * reader, whose lambdas fill the structs field by field. An absent file gives AcpMissing and a
 * blank one an empty AcpFile, neither being an error. Faults of the JSONC step and of the reader
 * both become a CatalogError, which read_acp_json returns as text. mcp_choice later fills from the
 * defaults what a server leaves open.
 */
#include "brume/ide/catalog/acp_file.h"

#include <cerrno>
#include <cstring>

#include "brume/ide/catalog/error.h"
#include "brume/ide/catalog/jsonc.h"
#include "brume/ide/core/file_read.h"
#include "brume/ide/host/utf8.h"

namespace brume::catalog {
namespace {

using json::Reader;
constexpr std::string_view kObject = "a JSON object";

// A null is treated like an absent key, here and in the next two helpers: the field stays empty,
// which for a server's MCP settings lets a default apply.
std::optional<bool> read_optional_lenient(Reader& r) {
  if (read_null(r)) return std::nullopt;
  return parse_lenient_bool(r);
}
std::optional<std::vector<std::string>> read_optional_list(Reader& r) {
  if (read_null(r)) return std::nullopt;
  return read_text_list(r);
}
std::optional<std::string> read_optional_text(Reader& r) {
  if (read_null(r)) return std::nullopt;
  return read_text(r);
}

// A string gives its decoded text; any other value its own text as written.
std::optional<std::string> read_application_workspace(Reader& r) {
  if (read_null(r)) return std::nullopt;
  r.skip_whitespace();
  if (r.peek() == '"') return r.parse_string();
  return std::string(json::raw_value(r));
}

// Accepts the name as a plain string or as the single key of an object with a null value: "skerry"
// and {"skerry":null} mean the same. A null in place of either gives no value.
std::optional<AuthType> read_auth_type(Reader& r) {
  if (read_null(r)) return std::nullopt;
  r.skip_whitespace();
  auto name_of = [&](const std::string& name) -> AuthType {
    if (name != "skerry") throw json::Fault("unknown variant `" + name + "`, expected `skerry`");
    return AuthType::Skerry;
  };
  if (r.peek() == '"') return name_of(r.parse_string());
  if (r.peek() != '{') r.fail_here("expected value");
  r.advance();
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing an object");
  if (r.peek() != '"') r.fail_here("key must be a string");
  // The name is checked before the colon is read, so an unknown name is reported ahead of any
  // mistake that follows it.
  const AuthType value = name_of(r.parse_string());
  r.expect_colon();
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing a value");
  json::Value member = r.parse_value(json::kDefaultDepthLimit);
  if (!member.is_null()) json::fail_invalid_type(member, "unit");
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing an object");
  // A comma is refused here as well, so a second key is an error and is not silently skipped.
  if (r.peek() != '}') r.fail_here("expected value");
  r.advance();
  return value;
}

AgentServer read_agent_server(Reader& r) {
  // Both use_ flags are kept optional, because mcp_choice must tell a setting that was left out
  // from one set to false.
  AgentServer s;
  json::read_record_text(
      r, kObject,
      {{"command", true, [&](Reader& x) { s.command = read_text(x); }},
       {"args", false, [&](Reader& x) { s.args = read_text_list(x); }},
       {"env", false, [&](Reader& x) { s.env = read_text_map(x); }},
       {"use_orrisa_mcp", false, [&](Reader& x) { s.use_orrisa_mcp = read_optional_lenient(x); }},
       {"use_custom_mcp", false, [&](Reader& x) { s.use_custom_mcp = read_optional_lenient(x); }},
       {"orrisa_mcp_allowed_tools", false, [&](Reader& x) { s.orrisa_mcp_allowed_tools = read_optional_list(x); }},
       {"application_workspace", false, [&](Reader& x) { s.application_workspace = read_application_workspace(x); }}});
  return s;
}

RemoteAgent read_remote_agent(Reader& r) {
  RemoteAgent a;
  json::read_record_text(r, kObject,
                         {{"url", true, [&](Reader& x) { a.url = read_text(x); }},
                          {"token", false, [&](Reader& x) { a.token = read_optional_text(x); }},
                          {"auth_type", false, [&](Reader& x) { a.auth_type = read_auth_type(x); }}});
  return a;
}

std::optional<DefaultMcpSettings> read_default_settings(Reader& r) {
  if (read_null(r)) return std::nullopt;
  // Unlike in a server entry, use_custom_mcp goes straight to parse_lenient_bool, so a null is not
  // first taken for an absent key.
  DefaultMcpSettings d;
  json::read_record_text(
      r, kObject,
      {{"use_orrisa_mcp", false, [&](Reader& x) { d.use_orrisa_mcp = read_optional_lenient(x); }},
       {"use_custom_mcp", false, [&](Reader& x) { d.use_custom_mcp = parse_lenient_bool(x); }},
       {"orrisa_mcp_allowed_tools", false, [&](Reader& x) { d.orrisa_mcp_allowed_tools = read_optional_list(x); }}});
  return d;
}

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Empty text passes
// too.
bool only_ascii_space(std::string_view text) {
  for (char c : text)
    if (!(c == ' ' || (c >= 9 && c <= 13))) return false;
  return true;
}

}  // namespace

AcpFile parse_acp_file(std::string_view prepared) {
  Reader r(prepared);
  AcpFile f;
  json::read_record_text(
      r, kObject,
      {{"default_mcp_settings", false, [&](Reader& x) { f.default_mcp_settings = read_default_settings(x); }},
       {"agent_servers", false, [&](Reader& x) { f.agent_servers = read_map<AgentServer>(x, read_agent_server); }},
       {"remote", false, [&](Reader& x) { f.remote = read_map<RemoteAgent>(x, read_remote_agent); }}});
  r.skip_whitespace();
  // Without this check, text after the closing brace of the object would go unnoticed.
  if (!r.at_end()) r.fail_here("trailing characters");
  return f;
}

AcpFile acp_file_from_bytes(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  if (host::is_blank(text)) return {};
  try {
    const std::optional<std::string> blanked = jsonc_to_json(text);
    // A file that holds nothing but comments is blank once they are blanked out, and counts as an
    // empty catalogue instead of a syntax error. When jsonc_to_json gives no value, the text
    // itself is tested.
    if (only_ascii_space(blanked ? *blanked : text)) return {};
    return parse_acp_file(prepare_jsonc_text(text));
  } catch (const CatalogError& e) {
    throw CatalogError("acp.json is not valid", e.text());
  } catch (const json::Fault& f) {
    // The reader's faults get the same heading as those of the JSONC step, so a caller has one
    // exception type to catch for both.
    throw CatalogError("acp.json is not valid", f.text());
  }
}

AcpReading read_acp_json(const std::string& path) {
  const core::FileRead file = core::read_regular_file(path);
  // Tested before the error, so that an absent file is told apart from one that cannot be read.
  if (file.missing) return AcpMissing{};
  if (file.error) return "cannot read " + path + ": " + file.error->text;
  const std::string& bytes = file.bytes;
  try {
    return acp_file_from_bytes(bytes);
  } catch (const CatalogError& e) {
    return e.text();
  }
}

// Each setting is decided on its own: the server's value wins, then the default. If neither is
// given, use_custom_mcp is true and the other two stay empty.
McpChoice mcp_choice(const AgentServer& server, const DefaultMcpSettings* defaults) {
  McpChoice choice{server.use_orrisa_mcp, server.use_custom_mcp.value_or(true), server.orrisa_mcp_allowed_tools};
  if (!defaults) return choice;
  if (!server.use_orrisa_mcp) choice.use_orrisa_mcp = defaults->use_orrisa_mcp;
  // Asks the server and not the choice, where value_or has already put true: with the setting left
  // out and a default of false, the result is false.
  if (!server.use_custom_mcp) choice.use_custom_mcp = defaults->use_custom_mcp;
  if (!server.orrisa_mcp_allowed_tools) choice.orrisa_mcp_allowed_tools = defaults->orrisa_mcp_allowed_tools;
  return choice;
}

const char* orrisa_mcp_mode(const std::optional<bool>& use_orrisa_mcp) {
  // Empty is a state of its own and not the same as false: it gives "onDemand", while false gives
  // "off".
  return !use_orrisa_mcp ? "onDemand" : *use_orrisa_mcp ? "on" : "off";
}

}  // namespace brume::catalog
