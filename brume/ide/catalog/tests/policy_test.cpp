// The policy decision: pending, refused and region-pending states, the selection kept for the same
// managed identity, the registry view and the organisation name.
#include <gtest/gtest.h>

#include "brume/ide/catalog/policy.h"
#include "brume/ide/json/reader.h"

using namespace brume::catalog;
namespace json = brume::json;

namespace {

// Three distinct hosts, so that the address in an expected source shows which endpoint was chosen.
const RegistryEndpoints kEp{"json.test", "zip.test", "cn.test"};

// Builds inputs from a report and an otherwise default configuration. The region is set unless a
// test passes nullopt, because a built-in registry without a region is held back and would hide
// the state under test.
PolicyInputs with_report(const std::string& report, std::optional<std::string> region = "EU") {
  PolicyInputs in;
  in.governance = read_governance(json::parse(report));
  in.configuration = Configuration{};
  in.configuration->region = std::move(region);
  return in;
}

}  // namespace

// Each block feeds one report with no earlier selection and nothing shown, then checks which flags
// hold back a refresh.
TEST(Policy, DecisionsForEachReport) {
  const ShownRegistry none;
  // Without any report the decision waits: no source can be used and a refresh is blocked.
  PolicyDecision d = evaluate_policy({}, std::nullopt, none, kEp);
  EXPECT_TRUE(d.pending);
  EXPECT_TRUE(std::holds_alternative<UnavailableSource>(d.chosen.source));
  EXPECT_TRUE(d.blocks_refresh());

  // A custom-agents value that is still loading doesn't block the refresh, since only the registry
  // part decides the source. The organisation name is trimmed at both ends, and the no-break space
  // counts as blank.
  d = evaluate_policy(with_report(R"({"publication":"current","identity":{"kind":"unmanaged"},"registry":{"kind":"ready","value":{"kind":"builtIn"}},
                                      "customAgentsAllowed":{"kind":"loading"},"organizationName":"  Org \u00a0"})"),
                      std::nullopt, none, kEp);
  EXPECT_FALSE(d.blocks_refresh());
  EXPECT_EQ(d.chosen.source, RegistrySource(RemoteSource{"https://zip.test/agentclientprotocol/registry.zip", RegistryFormat::SignedZip}));
  EXPECT_EQ(d.organization_name, "Org");
  // The source is known but no registry has been shown yet, so the view reports progress and not
  // readiness.
  EXPECT_EQ(d.view.status, RegistryStatus::InProgress);

  // The first report again without a region, and without the name, which has no bearing here. The
  // missing region alone turns an allowed refresh into a blocked one.
  d = evaluate_policy(with_report(R"({"publication":"current","identity":{"kind":"unmanaged"},"registry":{"kind":"ready","value":{"kind":"builtIn"}},
                                      "customAgentsAllowed":{"kind":"loading"}})", std::nullopt),
                      std::nullopt, none, kEp);
  EXPECT_TRUE(d.region_pending);
  EXPECT_TRUE(d.blocks_refresh());

  // A required workspace is a refusal, not a wait, so the view says unavailable instead of in
  // progress.
  d = evaluate_policy(with_report(R"({"publication":"current","identity":{"kind":"skerry","workspaceId":"w"},"registry":{"kind":"workspaceRequired"},
                                      "customAgentsAllowed":{"kind":"loading"}})"),
                      std::nullopt, none, kEp);
  EXPECT_TRUE(d.refused);
  EXPECT_TRUE(d.workspace_required);
  EXPECT_EQ(d.view.status, RegistryStatus::Unavailable);

  // A stale report: pending, chosen under the expected identity, no organisation name.
  d = evaluate_policy(with_report(R"({"publication":"stale","expectedIdentity":{"kind":"skerry","workspaceId":"e"},"identity":{"kind":"unmanaged"},
                                      "registry":{"kind":"ready","value":{"kind":"builtIn"}},"customAgentsAllowed":{"kind":"loading"},"organizationName":"Org"})"),
                      std::nullopt, none, kEp);
  // The identity comes from expectedIdentity, "e", and not from the unmanaged identity in the same
  // stale report. The name is withheld even though the report carries one.
  EXPECT_TRUE(d.pending);
  EXPECT_EQ(d.chosen.identity.id, "e");
  EXPECT_FALSE(d.organization_name);
}

// The caller carries the kept selection from one decision into the next. The test follows it
// through a first, a steady and a waiting call.
TEST(Policy, KeepsTheSelectionOfTheSameManagedIdentityWhilePending) {
  const std::string ready = R"({"publication":"current","identity":{"kind":"skerry","workspaceId":"w"},
     "registry":{"kind":"ready","value":{"kind":"workspace","registryUrl":"https://w"}},"customAgentsAllowed":{"kind":"ready","value":true}})";
  // Compared by pointer below, so the view must hand back this very document and not an equal
  // copy.
  const auto doc = std::make_shared<const RegistryDocument>();
  const ShownRegistry shown{RegistryStatus::Ready, doc};
  const PolicyDecision first = evaluate_policy(with_report(ready), std::nullopt, shown, kEp);
  const PolicyDecision steady = evaluate_policy(with_report(ready), first.kept, shown, kEp);
  EXPECT_EQ(steady.view.document, doc);  // the same selection shows the kept registry
  std::string pending = ready;
  // Replaces the seven letters of the first "current", which is the publication value. Identity
  // and registry stay the same, so only the publication state can explain the different result.
  pending.replace(pending.find("current"), 7, "workspacePending");
  const PolicyDecision waiting = evaluate_policy(with_report(pending), first.kept, shown, kEp);
  EXPECT_TRUE(waiting.pending);
  // The kept selection survives the wait unchanged and can be passed on again, while the view
  // drops from ready to in progress.
  EXPECT_EQ(waiting.kept, first.kept);
  EXPECT_EQ(waiting.view.status, RegistryStatus::InProgress);
  EXPECT_EQ(custom_agents_verdict(with_report(ready)), CustomAgents::Allowed);
  // No report counts as loading, not as a refusal.
  EXPECT_EQ(custom_agents_verdict({}), CustomAgents::Loading);
  std::string refused = ready;
  // The first "true" in the text is the customAgentsAllowed value, so this turns only that
  // permission off.
  refused.replace(refused.find("true"), 4, "false");
  EXPECT_EQ(custom_agents_verdict(with_report(refused)), CustomAgents::Refused);
}
