// The registry source chosen for each configuration and policy.
#include <gtest/gtest.h>

#include "brume/ide/catalog/source.h"

using namespace brume::catalog;

// The rules are tried in order: path, then url, then nightly, then the policy. Only the policy
// rules look at the report and the identity, so the first three rows succeed while the policy is
// still loading.
TEST(RegistrySource, FirstMatchingRuleWins) {
  const RegistryEndpoints ep{"json.test", "zip.test", "cn.test"};
  using K = RegistryPolicyReport::Kind;
  const IdentityReport unmanaged{};
  const IdentityReport managed{IdentityReport::Kind::Skerry, "w"};
  // Wraps a policy as an answered report. The text holds the address or the inline JSON for the
  // kinds that need one.
  auto ready = [](K k, std::string text = "") { return ValueReport<RegistryPolicyReport>{ValueKind::Ready, RegistryPolicyReport{k, text}}; };
  const ValueReport<RegistryPolicyReport> loading{ValueKind::Loading, std::nullopt};
  Configuration region_cn;
  region_cn.region = "CHINA";
  Configuration region_other = region_cn;
  // The region is compared with exact case: "CHINA" selects the mirror and "china" the general
  // endpoint.
  region_other.region = "china";
  Configuration no_region_based;
  // With region-based choice off, a missing region no longer holds the selection back, unlike in
  // the row named "built-in without region".
  no_region_based.region_based_registry = false;
  Configuration path, url, blank_url, nightly;
  // Sets both values to show that a path wins over a url merely by being present, even when empty.
  path.path = "", path.url = "https://u";
  url.url = " https://u ";
  // A url of blanks, the no-break space included, counts as unset and falls through to the policy.
  // One with other text is passed on with its spaces untouched.
  blank_url.url = " \t\u00a0";
  nightly.nightly = true;

  // Openness depends on more than the source: an unmanaged identity stays open even while loading,
  // and a user-managed policy opens the choice to a managed identity. A failure under a managed
  // identity stays closed with no source.
  struct Case {
    const char* name;
    Configuration config;
    ValueReport<RegistryPolicyReport> policy;
    IdentityReport identity;
    RegistrySource source;
    bool open, mirror;
    SelectionOrigin origin;
  } cases[] = {
      {"path even empty", path, loading, managed, LocalSource{""}, true, false, SelectionOrigin::Path},
      {"url as given", url, loading, managed, RemoteSource{" https://u ", RegistryFormat::Auto}, true, false, SelectionOrigin::Url},
      {"nightly", nightly, loading, managed, RemoteSource{"https://json.test/registry/v1/latest/registry-for-velmora-preview.json", RegistryFormat::Json},
       true, false, SelectionOrigin::Nightly},
      {"loading", blank_url, loading, managed, UnavailableSource{}, false, false, SelectionOrigin::PolicyGoverned},
      {"loading unmanaged", {}, loading, unmanaged, UnavailableSource{}, true, false, SelectionOrigin::PolicyOpen},
      {"workspace", {}, ready(K::Workspace, "https://w"), managed, RemoteSource{"https://w", RegistryFormat::Auto}, false, false,
       SelectionOrigin::PolicyGoverned},
      {"inline", {}, ready(K::Inline, "{}"), managed, InlineSource{"{}"}, false, false, SelectionOrigin::PolicyGoverned},
      {"built-in without region", {}, ready(K::BuiltIn), managed, PendingRegionSource{}, false, false, SelectionOrigin::PolicyGoverned},
      {"user managed china", region_cn, ready(K::UserManaged), managed, RemoteSource{"https://cn.test/agentclientprotocol/registry.zip", RegistryFormat::SignedZip},
       true, true, SelectionOrigin::PolicyOpen},
      {"other region", region_other, ready(K::BuiltIn), unmanaged, RemoteSource{"https://zip.test/agentclientprotocol/registry.zip", RegistryFormat::SignedZip},
       true, false, SelectionOrigin::PolicyOpen},
      {"not region based", no_region_based, {ValueKind::NotConfigured, std::nullopt}, managed,
       RemoteSource{"https://zip.test/agentclientprotocol/registry.zip", RegistryFormat::SignedZip}, false, false, SelectionOrigin::PolicyGoverned},
      {"failure", {}, {ValueKind::Failure, std::nullopt}, managed, UnavailableSource{}, false, false, SelectionOrigin::PolicyGoverned},
  };
  for (const auto& c : cases) {
    const RegistrySelection s = choose_registry_source(c.config, c.policy, c.identity, ep);
    EXPECT_EQ(s.source, c.source) << c.name;
    EXPECT_EQ(s.open_to_user, c.open) << c.name;
    EXPECT_EQ(s.regional_mirror, c.mirror) << c.name;
    EXPECT_EQ(s.origin, c.origin) << c.name;
    // The identity is carried into the selection even where a configuration setting decided the
    // source.
    EXPECT_EQ(s.identity, c.identity) << c.name;
  }
}
