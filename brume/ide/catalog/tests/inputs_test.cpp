// The IDE's inputs read from the host's JSON tree: open parameters, configuration, governance
// reports with their tagged parts, and the five intents, with their exact fault texts.
#include <gtest/gtest.h>

#include "brume/ide/catalog/inputs.h"
#include "brume/ide/json/reader.h"

using namespace brume::catalog;
namespace json = brume::json;

namespace {

// Runs one reader over the parsed text and returns the text of the json::Fault it throws. The
// parse happens inside the try as well, so malformed JSON would also come back as text. An
// exception of another type passes through and fails the test.
template <class F>
std::string fault(F&& read, std::string_view text) {
  try {
    read(json::parse(text));
  } catch (const json::Fault& f) {
    return f.text();
  }
  // Reached only when the read succeeds, so a row whose input is wrongly accepted fails on this
  // marker instead of passing unnoticed.
  return "(no fault)";
}

// Carries three things the written form leaves out: a message inside a failure, a null
// expectedIdentity and an unknown key. The adjacent raw strings join into one JSON object.
const char* kReport =
    R"({"publication":"current","identity":{"kind":"fernhold","url":"https://f","workspaceId":"w"},)"
    R"("registry":{"kind":"ready","value":{"kind":"workspace","registryUrl":"https://r"}},)"
    R"("customAgentsAllowed":{"kind":"failure","message":"x"},"expectedIdentity":null,"extra":1})";

}  // namespace

// Reads a report, writes it back and compares the bytes. The writer sorts keys at each level, so
// customAgentsAllowed comes first although the input starts with publication.
TEST(Governance, ReadsAndWritesInByteOrder) {
  const GovernanceReport g = read_governance(json::parse(kReport));
  EXPECT_EQ(g.identity.kind, IdentityReport::Kind::Fernhold);
  EXPECT_EQ(g.identity.id, "https://f");
  EXPECT_EQ(g.registry.value->text, "https://r");
  EXPECT_EQ(g.custom_agents_allowed.kind, ValueKind::Failure);
  EXPECT_FALSE(g.expected_identity);
  // An expected identity that was read as null is omitted here, not written as null. The failure's
  // message and the unknown key are gone too.
  EXPECT_EQ(json::write(governance_value(g)),
            R"({"customAgentsAllowed":{"kind":"failure"},"identity":{"kind":"fernhold","url":"https://f"},)"
            R"("publication":"current","registry":{"kind":"ready","value":{"kind":"workspace","registryUrl":"https://r"}}})");
  // The written form has lost the message and the extra key, yet reading it again gives an equal
  // report, so equality doesn't depend on either.
  EXPECT_EQ(read_governance(json::parse(json::write(governance_value(g)))), g);
  // The same report in its other accepted shapes. A plain variant may be a map with one key and a
  // null value, and a tagged part may be an array whose first element is the tag. In the object
  // form the tag may also follow its value, as customAgentsAllowed shows.
  const GovernanceReport wrapped = read_governance(json::parse(
      R"({"publication":{"stale":null},"identity":["skerry","w"],"registry":["loading"],"customAgentsAllowed":{"value":true,"kind":"ready"}})"));
  EXPECT_EQ(wrapped.publication, Publication::Stale);
  EXPECT_EQ(wrapped.identity.id, "w");
  EXPECT_EQ(wrapped.custom_agents_allowed.value, true);
}

// Each row stops at the first fault met. A bad value is reported while its key is being read,
// before the check for absent fields: the row holding only customAgentsAllowed with the string
// "true" reports the wrong type, not the missing publication.
TEST(Governance, FaultTexts) {
  auto read = [](const json::Value& v) { read_governance(v); };
  // Valid text for the other three parts, so that rows built on it can fail only through
  // publication.
  const std::string base = R"("identity":{"kind":"unmanaged"},"registry":{"kind":"loading"},"customAgentsAllowed":{"kind":"loading"})";
  // In array form the length in a fault leaves out the tag: ["ready"] has length 0 where 1 element
  // is needed. An untagged array counts everything, so ["current"] has length 1 out of 6. Seven
  // integers give the length fault, not a type fault for the first integer.
  struct Case {
    std::string text, fault;
  } cases[] = {
      {"null", "invalid type: null, expected struct GovernanceReport"},
      {"{}", "missing field `publication`"},
      {"{" + base + "}", "missing field `publication`"},
      {R"({"publication":"current","identity":{"kind":"nobody"}})",
       "unknown variant `nobody`, expected one of `unmanaged`, `skerry`, `skerryWorkspaceRequired`, `fernhold`"},
      {R"({"publication":"Current",)" + base + "}", "unknown variant `Current`, expected one of `current`, `workspacePending`, `stale`"},
      {R"({"publication":7,)" + base + "}", "invalid type: integer `7`, expected string or map"},
      {R"({"publication":{},)" + base + "}", "invalid value: map, expected map with a single key"},
      {R"({"publication":{"stale":1},)" + base + "}", "invalid type: integer `1`, expected unit"},
      {R"({"publication":"current","identity":{"kind":"skerry","workspaceId":null}})", "invalid type: null, expected a string"},
      {R"({"publication":"current","identity":{"kind":"skerry"}})", "missing field `workspaceId`"},
      {R"({"publication":"current","identity":{"kind":1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"publication":"current","identity":{"kind":"unmanaged"},"registry":{"kind":"workspace"}})",
       "unknown variant `workspace`, expected one of `notApplicable`, `notConfigured`, `loading`, `workspaceRequired`, `ready`, `failure`"},
      {R"({"publication":"current","identity":{"kind":"unmanaged"},"registry":{"kind":"ready","value":{"kind":"inline","registryJson":{}}}})",
       "invalid type: map, expected a string"},
      {R"({"customAgentsAllowed":{"kind":"ready","value":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"customAgentsAllowed":{"kind":"ready"}})", "missing field `value`"},
      {R"({"customAgentsAllowed":[]})", "missing field `kind`"},
      {R"({"customAgentsAllowed":["ready"]})", "invalid length 0, expected struct variant ValueReport::Ready with 1 element"},
      {R"(["current"])", "invalid length 1, expected struct GovernanceReport with 6 elements"},
      {R"([1,2,3,4,5,6,7])", "invalid length 7, expected fewer elements in array"},
  };
  // The input is streamed into the failure message because the loop gives all rows the same source
  // line.
  for (const auto& c : cases) EXPECT_EQ(fault(read, c.text), c.fault) << c.text;
}

// Covers the difference between an absent, a null and an empty value. A null cacheDir reads as
// unset, but a null watch is a fault, although watch may be left out. The unknown channel key is
// ignored.
TEST(OpenParams, ReadsPathsPolicyAndWatch) {
  const CatalogOpenParams p = read_open_params(json::parse(
      R"({"paths":{"installedFile":"/i","cacheDir":null,"acpJson":"/a"},"policy":{"configuration":{},"overlayDisabledIds":[]},"channel":"x"})"));
  EXPECT_EQ(p.paths.installed_file, "/i");
  EXPECT_FALSE(p.paths.cache_dir);
  EXPECT_EQ(p.paths.acp_json, "/a");
  // ASSERT and not EXPECT, because the next lines dereference the policy and must not run without
  // one.
  ASSERT_TRUE(p.policy);
  // An empty configuration object is filled entirely from the defaults, which the last check of
  // this test spells out.
  EXPECT_EQ(p.policy->configuration, Configuration{});
  EXPECT_EQ(p.policy->overlay_disabled_ids, std::vector<std::string>{});
  EXPECT_FALSE(p.watch);
  auto read = [](const json::Value& v) { read_open_params(v); };
  // The paths array takes at most four elements: five give a fault for too many, none gives a
  // fault naming the four. An explicit null for regionBasedRegistry is refused, although leaving
  // it out selects the default.
  struct Case {
    std::string text, fault;
  } cases[] = {
      {"{}", "missing field `paths`"},
      {R"({"paths":null})", "invalid type: null, expected struct Paths"},
      {R"({"paths":{}})", "missing field `installedFile`"},
      {R"({"paths":{"installedFile":1}})", "invalid type: integer `1`, expected path string"},
      {R"({"paths":["/i","/c","/a","/o","/x"]})", "invalid length 5, expected fewer elements in array"},
      {R"({"paths":[]})", "invalid length 0, expected struct Paths with 4 elements"},
      {R"({"paths":{"installedFile":"/i"},"watch":null})", "invalid type: null, expected a boolean"},
      {R"({"paths":{"installedFile":"/i"},"policy":{"overlayDisabledIds":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"paths":{"installedFile":"/i"},"policy":{"configuration":{"regionBasedRegistry":null}}})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(read, c.text), c.fault) << c.text;
  // Pins the defaults as the host sees them. regionBasedRegistry starts as true and url as an
  // empty string, while path and region are written as null, so an unset path stays distinct from
  // an empty one.
  EXPECT_EQ(json::write(configuration_value(Configuration{})),
            R"({"nightly":false,"path":null,"region":null,"regionBasedRegistry":true,"url":""})");
}

// Reads the intents by their type tag, then checks the fault for each way the tag or the payload
// can be wrong.
TEST(Intents, ReadsEachVariantAndNamesItsFaults) {
  // StartRuntime has no payload, so in object form the stray agents key is skipped whatever its
  // type.
  EXPECT_TRUE(std::holds_alternative<StartRuntime>(read_intent(json::parse(R"({"type":"x-brume-ide/acpStartRuntime","agents":5})"))));
  // The tag may come after the payload, and repeated ids are kept in order: nothing is
  // deduplicated at this stage.
  const Intent toggles = read_intent(json::parse(R"({"disabledIds":["a","a"],"type":"x-brume-ide/acpReportOverlayToggles"})"));
  EXPECT_EQ(std::get<ReportOverlayToggles>(toggles).disabled_ids, (std::vector<std::string>{"a", "a"}));
  // An install may be an object or an [id, explicit] pair, and one list can mix both shapes.
  const Intent installed = read_intent(json::parse(R"({"type":"x-brume-ide/acpReportInstalled","agents":[{"id":"x","explicit":true},["y",false]]})"));
  EXPECT_EQ(std::get<ReportInstalled>(installed).agents, (std::vector<Install>{{"x", true}, {"y", false}}));
  EXPECT_TRUE(is_intent_type("x-brume-ide/acpReportGovernance"));
  // The name must carry its full prefix. The bare name is rejected here and again as an unknown
  // variant below.
  EXPECT_FALSE(is_intent_type("acpStartRuntime"));
  auto read = [](const json::Value& v) { read_intent(v); };
  // The array form is stricter than the object form: StartRuntime followed by an extra element is
  // a length fault, while an extra key is ignored. A numeric identity tag inside a governance
  // intent is checked against its range, so 9 fails because only 0 to 3 exist.
  struct Case {
    std::string text, fault;
  } cases[] = {
      {"1", "invalid type: integer `1`, expected internally tagged enum Intent"},
      {"{}", "missing field `type`"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"acpStartRuntime"})",
       "unknown variant `acpStartRuntime`, expected one of `x-brume-ide/acpStartRuntime`, `x-brume-ide/acpReportConfiguration`, "
       "`x-brume-ide/acpReportGovernance`, `x-brume-ide/acpReportOverlayToggles`, `x-brume-ide/acpReportInstalled`"},
      {R"({"type":"x-brume-ide/acpReportOverlayToggles"})", "missing field `disabledIds`"},
      {R"({"type":"x-brume-ide/acpReportOverlayToggles","disabledIds":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"x-brume-ide/acpReportOverlayToggles","disabledIds":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"x-brume-ide/acpReportInstalled","agents":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"x-brume-ide/acpReportInstalled","agents":[{"id":"x"}]})", "missing field `explicit`"},
      {R"({"type":"x-brume-ide/acpReportInstalled","agents":[["x",true,1]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"x-brume-ide/acpReportGovernance","governance":null})", "invalid type: null, expected struct GovernanceReport"},
      {R"({"type":"x-brume-ide/acpReportConfiguration","configuration":{"url":null}})", "invalid type: null, expected a string"},
      {R"(["x-brume-ide/acpReportConfiguration"])", "invalid length 0, expected struct variant Intent::ReportConfiguration with 1 element"},
      {R"(["x-brume-ide/acpStartRuntime",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"x-brume-ide/acpReportGovernance","governance":{"publication":"current","identity":{"kind":9}}})",
       "invalid value: integer `9`, expected variant index 0 <= i < 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(read, c.text), c.fault) << c.text;
  // Inside an intent a tag may be a variant's position.
  const Intent g = read_intent(json::parse(
      R"({"type":"x-brume-ide/acpReportGovernance","governance":{"publication":{"current":{}},"identity":{"kind":1,"workspaceId":"w"},"registry":{"kind":2},"customAgentsAllowed":{"kind":4,"value":true}}})"));
  // Positions count from zero in the order the unknown-variant fault lists them: unmanaged is 0
  // and skerry is 1. By the same rule registry kind 2 is loading. Read directly with
  // read_governance, a numeric tag is a type fault, so this allowance depends on the surrounding
  // intent, and reordering the variants would change what a number means.
  EXPECT_EQ(std::get<ReportGovernance>(g).governance.identity.kind, IdentityReport::Kind::Skerry);
}
