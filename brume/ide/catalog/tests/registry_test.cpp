// Registry texts: comments and duplicate keys, the record reader's exact faults, removal of agents
// that cannot start, and the compact writer.
#include <gtest/gtest.h>

#include "brume/ide/catalog/error.h"
#include "brume/ide/catalog/jsonc.h"
#include "brume/ide/catalog/registry.h"

using namespace brume::catalog;

namespace {

// This stage throws CatalogError, while the record reader below throws json::Fault. Each helper
// catches only its own type, so a fault of the wrong type fails the test.
std::string prepare_fault(std::string_view text) {
  try {
    prepare_jsonc_text(text);
  } catch (const CatalogError& e) {
    return e.text();
  }
  return "(no fault)";
}

std::string read_fault(std::string_view text) {
  try {
    read_registry_document(text);
  } catch (const brume::json::Fault& f) {
    return f.text();
  }
  return "(no fault)";
}

// Written in the writer's own field order and without spaces, so that it can be compared byte for
// byte with written output.
const std::string kAgent = R"({"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"package":"p"}}})";

// The text before the agent is 25 characters long, so a column in an agent's fault is 25 plus the
// position within the agent.
std::string doc_with(const std::string& agent) { return R"({"version":"1","agents":[)" + agent + "]}"; }

}  // namespace

TEST(Jsonc, BlanksCommentsAndTrailingCommasInPlace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[1,]", "[1 ]"},
      {"{\"a\":1 , /* c */ }", "{\"a\":1           }"},
      {"[1] // tail", "[1]        "},
      {"/**/[1]", "    [1]"},
      {"[\"//\", \"/*\", \"\\\"//\"]", "[\"//\", \"/*\", \"\\\"//\"]"},
      {"/* a\nb\r\nc */[1]", "    \n \r\n    [1]"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"[{\"k\":[1, 2],\"k\":{\"x\":\"\\u0041\"}}]", "[{\"k\":{\"x\":\"\\u0041\"}}]"},
      {"{\"a\" : 1}", "{\"a\" : 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_jsonc_text(c.in), c.out) << c.in;
  // An empty result means the text can be used as it is. prepare_jsonc_text returns the text in
  // either case.
  EXPECT_FALSE(jsonc_to_json("[1, 2]").has_value());  // nothing blanked, nothing copied
}

TEST(Jsonc, RefusesUnclosedCommentsDeepNestingAndBadJson) {
  // Exactly 128 levels pass. The 129th bracket is refused at its own column, before the missing
  // closing brackets are noticed.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(prepare_jsonc_text(deep_ok), deep_ok);
  struct Case {
    std::string in, fault;
  } cases[] = {
      {"[1]\n  /*/", "the block comment at line 2 column 3 has no end"},
      {"[\"é\", /* x", "the block comment at line 1 column 7 has no end"},
      {std::string(129, '['), "the JSON nests deeper than 128 levels at line 1 column 129"},
      {"[1,,]", "expected value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"/* a\n b */ [1 2]", "expected `,` or `]` at line 2 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_fault(c.in), c.fault) << c.in;
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // The start of a three-byte character that is cut short becomes one replacement character, not
  // one for each byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
  // This is an encoded surrogate, which UTF-8 forbids. The sequence is already invalid at its
  // second byte, so each of the three bytes is replaced on its own.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The input is deliberately out of order and mixes unset, empty and unknown values, to show which
// of them survive a rewrite.
TEST(RegistryReader, ReadsEveryFieldAndWritesItBackInOrder) {
  const std::string text = R"({"agents":[{"bundled":"TRUE","distribution":{"npx":{"env":{"K":"v"},"package":"p","args":["-y"]},
    "binary":{"linux-x86_64":{"cmd":"./a","archive":"https://x/a.tgz","sha256":"ab","args":["--acp"],"env":{"Z":"1","A":"2"}}}},
    "description":"d","id":"a","name":"A","version":"1","website":null,"protocols":[],"authors":["me"],"icon":"i",
    "license":"MIT","repository":"r","unknown":{"deep":[1,2]}}],"version":"7","environments":{"node":{"sha256":{"x":"y"},"version":"20"}}})";
  const RegistryDocument doc = read_registry_document(text);
  ASSERT_EQ(doc.agents.size(), 1u);
  const RegistryAgent& a = doc.agents[0];
  // Quoted text is accepted in any of these letter cases, here "TRUE", and is written back as a
  // plain boolean.
  EXPECT_TRUE(a.bundled);
  // A null website is the same as none and isn't written, while the empty protocols list counts as
  // set and is written as [].
  EXPECT_FALSE(a.website);
  ASSERT_TRUE(a.protocols);
  EXPECT_TRUE(a.protocols->empty());
  // The entries stay in the order of the text, Z before A. They aren't sorted.
  EXPECT_EQ(a.distribution.binary->at(0).second.env, (TextMap{{"Z", "1"}, {"A", "2"}}));
  // The writer's order is fixed and ignores the input's: version comes before agents, and binary
  // before npx. The unknown field is dropped.
  EXPECT_EQ(write_registry_document(doc),
            R"({"version":"7","agents":[{"id":"a","name":"A","version":"1","description":"d","repository":"r","authors":["me"],)"
            R"("license":"MIT","icon":"i","distribution":{"binary":{"linux-x86_64":{"archive":"https://x/a.tgz","sha256":"ab",)"
            R"("cmd":"./a","args":["--acp"],"env":{"Z":"1","A":"2"}}},"npx":{"package":"p","args":["-y"],"env":{"K":"v"}}},)"
            R"("protocols":[],"bundled":true}],"environments":{"node":{"version":"20","sha256":{"x":"y"}}}})");
  EXPECT_EQ(read_registry_document(write_registry_document(doc)), doc);
}

TEST(RegistryReader, WritesOnlyWhatIsSet) {
  RegistryDocument doc = read_registry_document(doc_with(kAgent));
  EXPECT_EQ(write_registry_document(doc), doc_with(kAgent));
  // An environments map that is set but empty is written as {}, while a null one reads as unset.
  doc.environments.emplace();
  EXPECT_EQ(write_registry_document(doc), R"({"version":"1","agents":[)" + kAgent + R"(],"environments":{}})");
  EXPECT_EQ(read_registry_document(R"({"version":"1","agents":[],"environments":null})").environments, std::nullopt);
  RegistryAgent bare = doc.agents[0];
  // Clearing both ways to start still leaves "distribution":{} in the output, which the reader
  // needs because it refuses an agent without that field.
  bare.distribution = {};
  std::string out;
  write_registry_agent(out, bare);
  EXPECT_EQ(out, R"({"id":"a","name":"A","version":"1","description":"d","distribution":{}})");
  bare.distribution.binary.emplace();
  out.clear();
  write_registry_agent(out, bare);
  EXPECT_EQ(out, R"({"id":"a","name":"A","version":"1","description":"d","distribution":{"binary":{}}})");
  bare.id = "q\"\\\x01\n\xc3\xa9";
  out.clear();
  write_registry_agent(out, bare);
  EXPECT_EQ(out.substr(0, 23), "{\"id\":\"q\\\"\\\\\\u0001\\n\xc3\xa9\"");
}

// A missing field is reported at the object's closing brace: the agent without an id is 62
// characters long, so the column is 25 + 62 = 87. Field names are case-sensitive, so "Id" doesn't
// supply id. A field set to null still counts as seen, which makes a second website a duplicate.
TEST(RegistryReader, FaultsNameTheFieldAndPosition) {
  struct Case {
    std::string text, fault;
  } cases[] = {
      {"[]", "invalid type: sequence, expected a JSON object at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":"1"})", "missing field `agents` at line 1 column 15"},
      {doc_with(R"({"name":"A","version":"1","description":"d","distribution":{}})"), "missing field `id` at line 1 column 87"},
      {doc_with(R"({"Id":"a","name":"A","version":"1","description":"d","distribution":{}})"), "missing field `id` at line 1 column 96"},
      {doc_with(R"({"id":"a","name":"A","version":"1","description":"d"})"), "missing field `distribution` at line 1 column 78"},
      {doc_with(R"({"id":"a","website":null,"website":"w"})"), "duplicate field `website` at line 1 column 59"},
      {doc_with(R"({"id":"a","authors":null})"), "invalid type: null, expected a sequence at line 1 column 49"},
      {doc_with(R"({"id":"a","bundled":"yes"})"),
       R"(invalid value: string "yes", expected a boolean, or "true" or "false" in quotes at line 1 column 50)"},
      {doc_with(R"({"id":"a","bundled":null})"),
       R"(invalid type: null, expected a boolean, or "true" or "false" in quotes at line 1 column 49)"},
      {doc_with(R"({"id":"a","distribution":{"npx":{"package":"p","env":{"A":7}}}})"),
       "invalid type: integer `7`, expected a string at line 1 column 84"},
      {doc_with("[]"), "invalid type: sequence, expected a JSON object at line 1 column 27"},
      {doc_with(R"({"id":"a","distribution":{"binary":[]}})"), "invalid type: sequence, expected a map at line 1 column 62"},
      {doc_with(kAgent) + " x", "trailing characters at line 1 column 121"},
      {R"({"version":"1","agents":[)", "EOF while parsing a list at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fault(c.text), c.fault) << c.text;
}

// Agent fields may not repeat, but map keys may. The second "l" overwrites the first one's value
// without moving behind "m".
TEST(RegistryReader, RepeatedMapKeysKeepTheirPlaceAndTheLaterValue) {
  const std::string agent =
      R"({"id":"a","name":"A","version":"1","description":"d","distribution":{"binary":{"l":{"archive":"1","cmd":"c"},"m":{"archive":"2","cmd":"c"},"l":{"archive":"3","cmd":"c"}}}})";
  const auto doc = read_registry_document(doc_with(agent));
  const auto& binary = *doc.agents[0].distribution.binary;
  ASSERT_EQ(binary.size(), 2u);
  EXPECT_EQ(binary[0].first, "l");
  EXPECT_EQ(binary[0].second.archive, "3");
}

// Follows the whole path: tolerant text, record reading, then removal of agents with nothing to
// start.
TEST(DecodeRegistry, RemovesAgentsThatCannotStartAndWrapsFaults) {
  const std::string text = R"({
    // the maker's registry
    "version": "1",
    "agents": [
      {"id": "empty", "name": "E", "version": "1", "description": "d", "distribution": {"binary": {}}},
      {"id": "npx", "name": "N", "version": "1", "description": "d", "distribution": {"npx": {"package": "p"}}},
      {"id": "none", "name": "X", "version": "1", "description": "d", "distribution": {}},
    ],
  })";
  const DecodedRegistry decoded = decode_registry(text);
  ASSERT_EQ(decoded.document.agents.size(), 1u);
  EXPECT_EQ(decoded.document.agents[0].id, "npx");
  // An empty binary map is as useless as no distribution at all, so both agents go. Their ids are
  // returned in document order.
  EXPECT_EQ(decoded.removed_ids, (std::vector<std::string>{"empty", "none"}));
  // The encoded form decodes to the same document with nothing left to remove, so removal is
  // complete after one pass.
  const DecodedRegistry again = decode_registry(encode_registry(decoded.document));
  EXPECT_EQ(again.document, decoded.document);
  EXPECT_TRUE(again.removed_ids.empty());

  auto fault = [](std::string_view t) {
    try {
      decode_registry(t);
    } catch (const CatalogError& e) {
      return e.text();
    }
    // Spelled as std::string because the lambda states no return type, and both returns must
    // deduce the same one.
    return std::string("(no fault)");
  };
  EXPECT_EQ(fault("[]"), "the registry is not valid: invalid type: sequence, expected a JSON object at line 1 column 2");
  EXPECT_EQ(fault("{} {}"), "the registry is not valid: trailing characters at line 1 column 4");
  EXPECT_EQ(fault("/*"), "the registry is not valid: the block comment at line 1 column 1 has no end");
  // Repeated keys are merged before the record reader runs, so it never sees a duplicate field.
  // The later 2 takes the first value's place, which gives {"version":2 and a type fault at column
  // 12.
  EXPECT_EQ(fault(R"({"version":"1","version":2,"agents":[]})"),
            "the registry is not valid: invalid type: integer `2`, expected a string at line 1 column 12");
}
