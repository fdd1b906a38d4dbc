// acp.json: the records, their faults as tables, and the file states (missing, empty, not valid).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "brume/ide/catalog/acp_file.h"
#include "brume/ide/catalog/error.h"
#include "zip_fixtures.h"

using namespace brume::catalog;
using namespace brume::catalog::testing;

namespace {

std::string fault(std::string_view bytes) {
  try {
    acp_file_from_bytes(bytes);
  } catch (const CatalogError& e) {
    return e.text();
  }
  return "(no fault)";
}

}  // namespace

TEST(AcpFile, ReadsServersRemotesAndSettings) {
  const AcpFile f = acp_file_from_bytes(R"({
    "$schema": {"anything": [1]},
    // my agents
    "agent_servers": {
      "a": {"command": "x", "args": ["1"], "env": {"K": "v"}, "use_custom_mcp": "FALSE", "use_orrisa_mcp": true,
            "orrisa_mcp_allowed_tools": ["t"], "application_workspace": { "w" : 1 }},
      "b": {"command": "y", "application_workspace": 42},
      "c": {"command": "z", "application_workspace": "ws", "use_orrisa_mcp": null},
    },
    "remote": {"a": {"url": "https://r", "token": "tok", "auth_type": {"skerry": null}}, "s": {"url": "u", "auth_type": "skerry"}},
    "default_mcp_settings": {},
  })");
  ASSERT_EQ(f.agent_servers.size(), 3u);
  const AgentServer& a = f.agent_servers[0].second;
  EXPECT_EQ(a.command, "x");
  EXPECT_EQ(a.use_custom_mcp, false);
  EXPECT_EQ(a.use_orrisa_mcp, true);
  EXPECT_EQ(a.application_workspace, "{ \"w\" : 1 }");
  EXPECT_EQ(f.agent_servers[1].second.application_workspace, "42");
  EXPECT_EQ(f.agent_servers[2].second.application_workspace, "ws");
  EXPECT_EQ(f.agent_servers[2].second.use_orrisa_mcp, std::nullopt);
  EXPECT_EQ(f.remote[0].second.auth_type, AuthType::Skerry);
  EXPECT_EQ(f.remote[1].second.auth_type, AuthType::Skerry);
  ASSERT_TRUE(f.default_mcp_settings);
  EXPECT_TRUE(f.default_mcp_settings->use_custom_mcp);
}

TEST(AcpFile, DuplicateKeysTakeTheLaterValueAndCompactTheText) {
  const AcpFile f = acp_file_from_bytes(R"({"agent_servers": {"a": {"command": "1"}, "b": {"command": "2", "application_workspace": { "w" : 1 }}, "a": {"command": "3"}},
    "agent_servers": {"a": {"command": "4"}, "b": {"command": "5", "application_workspace": { "w" : 1 }}, "a": {"command": "6"}}})");
  ASSERT_EQ(f.agent_servers.size(), 2u);
  EXPECT_EQ(f.agent_servers[0].first, "a");
  EXPECT_EQ(f.agent_servers[0].second.command, "6");
  EXPECT_EQ(f.agent_servers[1].second.application_workspace, "{\"w\":1}");
  // Merged text is one line: a later fault names line 1.
  EXPECT_EQ(fault("{\"remote\": {},\n \"remote\": {\"r\": {}}}"), "acp.json is not valid: missing field `url` at line 1 column 17");
}

TEST(AcpFile, EmptyTextsGiveTheEmptyRecord) {
  for (const char* text : {"", "  \n\t", "// only a comment", "/* a */\n// b\n", "\xE2\x80\x83"}) {
    EXPECT_EQ(acp_file_from_bytes(text), AcpFile{}) << text;
  }
  EXPECT_EQ(acp_file_from_bytes("{}"), AcpFile{});
}

TEST(AcpFile, FaultsAsTheUserSeesThem) {
  const std::string prefix = "acp.json is not valid: ";
  struct Case {
    std::string text, fault;
  } cases[] = {
      {"[]", "invalid type: sequence, expected a JSON object at line 1 column 2"},
      {"\xff", "expected value at line 1 column 1"},
      {R"({"agent_servers": null})", "invalid type: null, expected a map at line 1 column 22"},
      {R"({"agent_servers": {"a": []}})", "invalid type: sequence, expected a JSON object at line 1 column 26"},
      {R"({"agent_servers": {"a": {"args": []}}})", "missing field `command` at line 1 column 36"},
      {R"({"agent_servers": {"a": {"command": "x", "use_custom_mcp": "no"}}})",
       R"(invalid value: string "no", expected a boolean, or "true" or "false" in quotes at line 1 column 63)"},
      {R"({"agent_servers": {"a": {"command": "x", "use_custom_mcp": 0}}})",
       R"(invalid type: integer `0`, expected a boolean, or "true" or "false" in quotes at line 1 column 60)"},
      {R"({"agent_servers": {"a": {"command": "x", "args": null}}})", "invalid type: null, expected a sequence at line 1 column 53"},
      {R"({"agent_servers": {"a": {"command": "x", "env": {"K": 1}}}})", "invalid type: integer `1`, expected a string at line 1 column 55"},
      {R"({"default_mcp_settings": {"use_custom_mcp": null}})",
       R"(invalid type: null, expected a boolean, or "true" or "false" in quotes at line 1 column 48)"},
      {R"({"remote": {"r": {"auth_type": "Skerry", "x": 1}}})", "unknown variant `Skerry`, expected `skerry` at line 1 column 39"},
      {R"({"remote": {"r": {"auth_type": {"skerry": 1}}}})", "invalid type: integer `1`, expected unit at line 1 column 43"},
      {R"({"remote": {"r": {"auth_type": 5}}})", "expected value at line 1 column 32"},
      {R"({"remote": {"r": {"token": "t"}}})", "missing field `url` at line 1 column 31"},
      {"{\n/* unclosed", "the block comment at line 2 column 1 has no end"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), prefix + c.fault) << c.text;
}

TEST(AcpFile, FileStates) {
  TempDir dir;
  EXPECT_TRUE(std::holds_alternative<AcpMissing>(read_acp_json(text_of(dir.path / "acp.json"))));
  write_file(dir.path / "acp.json", R"({"agent_servers": {"a": {"command": "x"}}})");
  const AcpReading present = read_acp_json(text_of(dir.path / "acp.json"));
  ASSERT_TRUE(std::holds_alternative<AcpFile>(present));
  EXPECT_EQ(std::get<AcpFile>(present).agent_servers.at(0).second.command, "x");
  std::filesystem::create_directory(dir.path / "dir.json");
  const AcpReading directory = read_acp_json(text_of(dir.path / "dir.json"));
  ASSERT_TRUE(std::holds_alternative<std::string>(directory));
#ifdef _WIN32
  EXPECT_EQ(std::get<std::string>(directory).rfind("cannot read " + text_of(dir.path / "dir.json") + ": ", 0), 0u);
#else
  EXPECT_EQ(std::get<std::string>(directory), "cannot read " + text_of(dir.path / "dir.json") + ": Is a directory (os error 21)");
  // A FIFO without a writer would hold a blocking open or read forever: it is refused unread.
  const std::string fifo = text_of(dir.path / "fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const AcpReading pipe = read_acp_json(fifo);
  ASSERT_TRUE(std::holds_alternative<std::string>(pipe));
  EXPECT_EQ(std::get<std::string>(pipe), "cannot read " + fifo + ": it is not a regular file");
#endif
}
