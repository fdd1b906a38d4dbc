// The overlay file's readings and state, and the entries, overlay and presence sections built from
// a registry, acp.json and the overlay.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "brume/ide/catalog/entries.h"
#include "brume/ide/catalog/view.h"
#include "zip_fixtures.h"

using namespace brume::catalog;
using namespace brume::catalog::testing;
namespace json = brume::json;

namespace {

OverlayInvalid invalid(std::string_view text) {
  const OverlayReading r = overlay_reading_from_bytes(text);
  if (const auto* i = std::get_if<OverlayInvalid>(&r)) return *i;
  return OverlayInvalid{{"(valid)"}};
}

std::string sha256_hex8(const std::string& text) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 8; ++i) out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
  return out;
}

const char* kOverlay = R"({
  "agents": {
    "acp.registry.a": {"agent": {"distribution": {"local": {"command": "run-a", "args": ["x"], "env": {"K": "v"}, "other": 1}}}},
    "acp.registry.": {"agent": {"distribution": {"local": {"command": "run-empty"}}}},
    "codex": {},
    "acp.remote.r": {}
  },
  "version": 2
})";

}  // namespace

TEST(Overlay, ReadsRegistryMembersAndWarnsAboutTheRest) {
  const OverlayReading r = overlay_reading_from_bytes(kOverlay);
  ASSERT_TRUE(std::holds_alternative<OverlayValid>(r));
  const auto& v = std::get<OverlayValid>(r);
  ASSERT_EQ(v.agents.size(), 2u);
  EXPECT_EQ(v.agents[0].first, "a");
  EXPECT_EQ(v.agents[0].second, (LocalDistribution{"run-a", {"x"}, {{"K", "v"}}}));
  EXPECT_EQ(v.agents[1].first, "");
  EXPECT_EQ(v.warnings, (std::vector<std::string>{"'codex' is not a registry agent id, so its entry is ignored",
                                                  "'acp.remote.r' is not a registry agent id, so its entry is ignored",
                                                  "the root: 'version' is not supported by the overlay and is ignored"}));
  for (const char* empty : {"", " \n", "{}", "{\"agents\": {}}"})
    EXPECT_EQ(overlay_reading_from_bytes(empty), OverlayReading(OverlayValid{})) << empty;
}

TEST(Overlay, ErrorsMakeTheWholeReadingInvalid) {
  struct Case {
    std::string text;
    std::vector<std::string> errors;
  } cases[] = {
      {"// only a comment", {"The file is not valid JSON: EOF while parsing a value at line 1 column 17"}},
      {"[]", {"the root must be a JSON object"}},
      {R"({"agents": []})", {"'agents' must be a JSON object"}},
      {R"({"agents": {"acp.registry.a": 1}})", {"'acp.registry.a' must be a JSON object"}},
      {R"({"agents": {"acp.registry.a": {"x": 1}}})", {"'acp.registry.a' has no 'agent'"}},
      {R"({"agents": {"acp.registry.a": {"agent": {}}}})", {"'acp.registry.a.agent' has no 'distribution'"}},
      {R"({"agents": {"acp.registry.a": {"agent": {"distribution": {"npx": {}}}}}})",
       {"'acp.registry.a.agent.distribution' has no 'local'"}},
      {R"({"agents": {"acp.registry.a": {"agent": {"distribution": {"local": {"args": []}}}}, "acp.registry.b": {"agent": {"distribution": {"local": {"command": " "}}}}}})",
       {"'acp.registry.a' has an invalid local distribution: missing field `command`", "'acp.registry.b' has a blank local command"}},
      {R"({"agents": {"acp.registry.a": {"agent": {"distribution": {"local": {"command": 1}}}}}})",
       {"'acp.registry.a' has an invalid local distribution: invalid type: integer `1`, expected a string"}},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid(c.text).errors, c.errors) << c.text;
}

TEST(Overlay, FileStates) {
  TempDir dir;
  const std::string path = text_of(dir.path / "overlay.json");
  EXPECT_TRUE(std::holds_alternative<OverlayValid>(read_overlay_file(path))) << "a missing file has no agents";
#ifndef _WIN32
  // A FIFO without a writer would hold a blocking open or read forever: it is refused unread.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const OverlayReading pipe = read_overlay_file(path);
  ASSERT_TRUE(std::holds_alternative<OverlayInvalid>(pipe));
  EXPECT_EQ(std::get<OverlayInvalid>(pipe).errors, std::vector<std::string>{"The file cannot be read: it is not a regular file"});
#endif
}

TEST(Overlay, StateKeepsTheLastValidAgentsAndCountsChanges) {
  OverlayState s;
  EXPECT_EQ(overlay_section_value(s), json::parse(R"({"status":"notRead","agents":{},"lastRead":null})"));
  const OverlayReading good = overlay_reading_from_bytes(kOverlay);
  s = update_overlay_reading(s, good);
  EXPECT_EQ(s.change_count, 1u);
  EXPECT_EQ(update_overlay_reading(s, good), s);  // the same reading again changes nothing
  const OverlayReading bad = overlay_reading_from_bytes("[]");
  s = update_overlay_reading(s, bad);
  EXPECT_EQ(s.change_count, 2u);
  ASSERT_TRUE(s.agents_in_force);
  EXPECT_EQ(s.agents_in_force->size(), 2u);
  EXPECT_EQ(json::write(overlay_section_value(s)),
            R"({"agents":{"":{"args":[],"command":"run-empty","env":{}},"a":{"args":["x"],"command":"run-a","env":{"K":"v"}}},)"
            R"("lastRead":{"errors":["the root must be a JSON object"],"generation":2,"warnings":[]},"status":"read"})");
  // Invalid first: an empty map in force.
  EXPECT_EQ(update_overlay_reading({}, bad).agents_in_force, std::optional<OrderedMap<LocalDistribution>>(OrderedMap<LocalDistribution>{}));
}

TEST(Entries, SlugsAndFingerprints) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {{"Code Reviewer 2.0!", "code-reviewer-2-0"}, {"--A--", "a"}, {"!!!", ""}, {"Ünï", "n"}, {"\xE2\x84\xAA" "ey", "key"}};
  for (const auto& c : cases) EXPECT_EQ(slugify_entry_id(c.name), c.slug) << c.name;

  RegistryAgent agent;
  agent.id = "a", agent.name = "A", agent.version = "1", agent.description = "d";
  agent.distribution.npx = NpxPackage{"p", {}, {}};
  const std::string agent_text = R"({"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"package":"p"}}})";
  EXPECT_EQ(entry_fingerprint(agent, nullptr), sha256_hex8("[" + agent_text + ",null]"));
  const LocalDistribution local{"c", {}, {{"K", "v"}}};
  EXPECT_EQ(entry_fingerprint(agent, &local), sha256_hex8("[" + agent_text + R"(,{"command":"c","args":[],"env":{"K":"v"}}])"));
}

// The entries and the view's local section show the same MCP settings of a local server: each its
// own where it makes one, else the file's default, else the built-in.
TEST(Entries, ALocalServersOwnMcpChoiceWinsOverTheFilesDefault) {
  struct Case {
    const char* own;       // the server's own settings after its command, or empty for none
    const char* defaults;  // the file's "default_mcp_settings", or empty for none
    const char* orrisa;
    bool custom;
    const char* tools;  // the allowed tools as written
  };
  const Case cases[] = {{R"(, "use_orrisa_mcp": true)", "", "on", true, "null"},
                        {"", R"({"use_orrisa_mcp": true})", "on", true, "null"},
                        {"", R"({"use_orrisa_mcp": false})", "off", true, "null"},
                        {R"(, "use_orrisa_mcp": false)", R"({"use_orrisa_mcp": true})", "off", true, "null"},
                        {"", R"({"use_custom_mcp": false})", "onDemand", false, "null"},
                        {R"(, "use_custom_mcp": true)", R"({"use_custom_mcp": false})", "onDemand", true, "null"},
                        {"", R"({"orrisa_mcp_allowed_tools": ["d"]})", "onDemand", true, R"(["d"])"},
                        {R"(, "orrisa_mcp_allowed_tools": ["o", "p"])", R"({"orrisa_mcp_allowed_tools": ["d"]})", "onDemand",
                         true, R"(["o","p"])"},
                        {"", "", "onDemand", true, "null"}};
  for (const auto& c : cases) {
    std::string text = std::string(R"({"agent_servers": {"a": {"command": "A")") + c.own + "}}";
    if (*c.defaults) text += std::string(R"(, "default_mcp_settings": )") + c.defaults;
    text += "}";
    const LocalReadingState local = LocalPresent{acp_file_from_bytes(text)};
    const OverlayState overlay;
    const std::vector<std::string> disabled;
    const std::optional<std::vector<Install>> installed;
    const json::Value entries = entries_value(EntryInputs{&local, &overlay, nullptr, &disabled, &installed, CustomAgents::Loading});
    ASSERT_EQ(entries.as_array().size(), 1u) << text;
    EXPECT_EQ(entries.as_array()[0].find("useOrrisaMcp")->as_string(), c.orrisa) << text;
    EXPECT_EQ(entries.as_array()[0].find("useCustomMcp")->as_bool(), c.custom) << text;
    EXPECT_EQ(json::write(*entries.as_array()[0].find("orrisaMcpAllowedTools")), c.tools) << text;
    const json::Value section = local_section_value(local);
    const json::Array& agents = section.find("agents")->as_array();
    ASSERT_EQ(agents.size(), 1u) << text;
    EXPECT_EQ(agents[0].find("useOrrisaMcp")->as_string(), c.orrisa) << text;
    EXPECT_EQ(agents[0].find("useCustomMcp")->as_bool(), c.custom) << text;
    EXPECT_EQ(json::write(*agents[0].find("orrisaMcpAllowedTools")), c.tools) << text;
  }
}

TEST(Entries, LocalServersSortedBeforeRegistryAgents) {
  const AcpFile file = acp_file_from_bytes(R"({
    "agent_servers": {"b": {"command": "B"}, "My Agent": {"command": "1"}, "my-agent": {"command": "2", "use_orrisa_mcp": false},
                      "a": {"command": "A", "application_workspace": "w"}},
    "remote": {"a": {"url": "u", "auth_type": "skerry"}},
    "default_mcp_settings": {"use_custom_mcp": false, "orrisa_mcp_allowed_tools": ["t"]}})");
  const LocalReadingState local = LocalPresent{file};
  const RegistryDocument registry = decode_registry(R"({"version":"1","agents":[
    {"id":"z","name":"Z","version":"1","description":"d","distribution":{"npx":{"package":"p"}}},
    {"id":"a","name":"Reg A","version":"1","description":"d","distribution":{"npx":{"package":"q"}}}]})").document;
  OverlayState overlay = update_overlay_reading({}, overlay_reading_from_bytes(kOverlay));
  const std::vector<std::string> disabled;
  const std::optional<std::vector<Install>> installed = std::vector<Install>{{"acp.registry.a", true}};
  EntryInputs in{&local, &overlay, &registry, &disabled, &installed, CustomAgents::Loading};
  const json::Value entries = entries_value(in);
  std::vector<std::string> ids;
  for (const auto& e : entries.as_array()) ids.push_back(e.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"acp.a", "acp.b", "acp.my-agent", "acp.registry.z", "acp.registry.a"}));
  const json::Value& merged = entries.as_array()[2];
  EXPECT_EQ(merged.find("displayName")->as_string(), "my-agent");
  EXPECT_EQ(merged.find("command")->as_string(), "2");
  EXPECT_EQ(merged.find("useOrrisaMcp")->as_string(), "off");
  EXPECT_EQ(merged.find("useCustomMcp")->as_bool(), false);
  EXPECT_EQ(json::write(*merged.find("orrisaMcpAllowedTools")), R"(["t"])");
  EXPECT_TRUE(merged.find("policyPending")->as_bool());
  EXPECT_EQ(entries.as_array()[0].find("applicationWorkspace")->as_string(), "w");
  EXPECT_EQ(entries.as_array()[1].find("useOrrisaMcp")->as_string(), "onDemand");
  const json::Value& reg_a = entries.as_array()[4];
  EXPECT_EQ(reg_a.find("displayName")->as_string(), "Reg A [*]");
  EXPECT_EQ(json::write(*reg_a.find("localOverlay")), R"({"args":["x"],"command":"run-a","env":{"K":"v"}})");

  // A disabled overlay: no local distribution and the fingerprint over null.
  const std::vector<std::string> off = {"acp.registry.a"};
  in.disabled_ids = &off;
  in.custom_agents = CustomAgents::Refused;
  const json::Value plain = entries_value(in);
  ASSERT_EQ(plain.as_array().size(), 2u);
  EXPECT_TRUE(plain.as_array()[1].find("localOverlay")->is_null());
  EXPECT_EQ(plain.as_array()[1].find("displayName")->as_string(), "Reg A");
  EXPECT_EQ(plain.as_array()[1].find("fingerprint")->as_string(), entry_fingerprint(registry.agents[1], nullptr));
}

TEST(Entries, LocalReadingsAndPresence) {
  LocalReadingState s = LocalNotRead{};
  EXPECT_EQ(json::write(presence_value(s, std::nullopt)), R"({"acpJson":null,"installed":null})");
  s = update_local_reading(s, AcpMissing{});
  EXPECT_EQ(json::write(presence_value(s, std::vector<Install>{})), R"({"acpJson":false,"installed":false})");
  s = update_local_reading(s, acp_file_from_bytes(R"({"remote": {"r": {"url": "u"}}})"));
  EXPECT_EQ(json::write(presence_value(s, std::vector<Install>{{"acp.registry.tarnel", true}})), R"({"acpJson":true,"installed":false})");
  s = update_local_reading(s, std::string("acp.json is not valid: x"));
  ASSERT_TRUE(std::holds_alternative<LocalNotValid>(s));
  EXPECT_TRUE(std::get<LocalNotValid>(s).kept);  // the record read before stays in force
  EXPECT_EQ(json::write(presence_value(s, std::vector<Install>{{"tarnel", true}, {"x", false}, {"y", true}})),
            R"({"acpJson":true,"installed":true})");
  s = update_local_reading(s, acp_file_from_bytes(R"({"remote": {"r": {"url": "u", "auth_type": "skerry"}}})"));
  EXPECT_EQ(json::write(presence_value(s, std::nullopt)), R"({"acpJson":false,"installed":null})");
  EXPECT_FALSE(std::get<LocalNotValid>(update_local_reading(LocalMissing{}, std::string("bad"))).kept);
}
