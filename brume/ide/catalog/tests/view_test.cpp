// The sections of the catalogue's view as the IDE reads them, and the change objects between views.
#include <gtest/gtest.h>

#include "brume/ide/catalog/view.h"
#include "brume/ide/json/reader.h"

using namespace brume::catalog;
namespace json = brume::json;

// Unset values are written as null here, so each section keeps its keys. A refresh result is
// different: it has a reason only when there is one.
TEST(View, SectionsAreWrittenWithSortedKeysAndNulls) {
  RegistrySection registry;
  EXPECT_EQ(json::write(registry_section_value(registry)),
            R"({"catalog":null,"organizationName":null,"origin":"default","policyPending":false,"status":"inProgress"})");
  const RegistryDocument doc = decode_registry(R"({"version":"1","agents":[]})").document;
  // The section holds a pointer to the document, so doc is a named local that outlives the write.
  registry = {RegistryStatus::Ready, RegistryOrigin::Organization, "Org", true, &doc};
  EXPECT_EQ(json::write(registry_section_value(registry)),
            R"({"catalog":{"agents":[],"version":"1"},"organizationName":"Org","origin":"organization","policyPending":true,"status":"ready"})");

  RefreshSection refresh;
  EXPECT_EQ(json::write(refresh_section_value(refresh)), R"({"generation":0,"inFlight":null,"last":null})");
  // The last refresh is a pair of trigger and result, but it is written as one flat object with
  // the trigger among the result's keys.
  refresh = {3, RefreshTrigger::Scheduled, std::pair{RefreshTrigger::Startup, RefreshResult{RefreshResult::Kind::Failed, RefreshFailure::SaveFailed}}};
  EXPECT_EQ(json::write(refresh_section_value(refresh)),
            R"({"generation":3,"inFlight":{"trigger":"scheduled"},"last":{"reason":"saveFailed","result":"failed","trigger":"startup"}})");
  EXPECT_EQ(json::write(refresh_result_value({RefreshResult::Kind::Cancelled})), R"({"result":"cancelled"})");

  EXPECT_EQ(json::write(policy_section_value({})), R"({"configuration":null,"governance":null,"overlayDisabledIds":[]})");

  EXPECT_EQ(json::write(local_section_value(LocalNotRead{})), R"({"agents":[],"error":null,"status":"notRead"})");
  // The ids derive from the names: "My A" becomes acp.my-a, and the remote R becomes acp.remote.r.
  // The fields not given in the file appear with their defaults.
  const AcpFile file = acp_file_from_bytes(
      R"({"agent_servers":{"My A":{"command":"c","application_workspace":"w"}},"remote":{"R":{"url":"u","auth_type":"skerry"}}})");
  // An invalid file doesn't empty the list: the agents supplied with the error are still written
  // beside it.
  EXPECT_EQ(json::write(local_section_value(LocalNotValid{"acp.json is not valid: x", file})),
            R"({"agents":[{"applicationWorkspace":"w","args":[],"command":"c","env":{},"id":"acp.my-a","kind":"local","name":"My A",)"
            R"("orrisaMcpAllowedTools":null,"useCustomMcp":true,"useOrrisaMcp":"onDemand"},)"
            R"({"authType":"skerry","id":"acp.remote.r","kind":"remote","name":"R","token":null,"url":"u"}],)"
            R"("error":"acp.json is not valid: x","status":"invalid"})");
}

// Compares two views section by section and wraps each difference in a change object with its own
// type.
TEST(View, ChangesListOnlyDifferingSectionsInOrder) {
  CatalogView before;
  for (auto& v : before) v = json::Value(nullptr);
  CatalogView after = before;
  // The last section is changed before the first, yet the runtime change is listed first: the
  // order follows the section index, not the order of edits.
  after[7] = json::Array{};
  after[0] = json::object({{"started", true}});
  const auto changes = view_changes(before, after);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(json::write(changes[0]), R"({"runtime":{"started":true},"type":"x-brume-ide/acpRuntimeChanged"})");
  EXPECT_EQ(json::write(changes[1]), R"({"entries":[],"type":"x-brume-ide/acpEntriesChanged"})");
  EXPECT_TRUE(view_changes(after, after).empty());
  // Unlike the changes, the snapshot includes all eight sections, with null for the ones not set,
  // and sorts them by key.
  EXPECT_EQ(json::write(snapshot_value(after)),
            R"({"entries":[],"local":null,"overlay":null,"policy":null,"presence":null,"registry":null,"registryRefresh":null,"runtime":{"started":true}})");
}
