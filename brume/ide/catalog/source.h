#pragma once
// The choice of the registry source from the IDE's configuration and the organisation's registry
// policy.

#include <string>

#include "brume/ide/catalog/cache.h"
#include "brume/ide/catalog/inputs.h"

namespace brume::catalog {

enum class SelectionOrigin { Path, Url, Nightly, PolicyOpen, PolicyGoverned };

struct RegistrySelection {
  RegistrySource source;
  bool open_to_user = false;
  bool regional_mirror = false;
  SelectionOrigin origin = SelectionOrigin::PolicyGoverned;
  IdentityReport identity;
  bool operator==(const RegistrySelection&) const = default;
};

// The hosts of the default endpoints (settings of the build; https is implied).
struct RegistryEndpoints {
  std::string json_host;    // the protocol's public registry service
  std::string bundle_host;  // the maker's signed bundle
  std::string mirror_host;  // its regional mirror
  static const RegistryEndpoints& built_in();
  std::string json_url() const { return "https://" + json_host + "/registry/v1/latest/registry-for-velmora-preview.json"; }
  std::string bundle_url() const { return "https://" + bundle_host + "/agentclientprotocol/registry.zip"; }
  std::string mirror_url() const { return "https://" + mirror_host + "/agentclientprotocol/registry.zip"; }
};

RegistrySelection choose_registry_source(const Configuration& config, const ValueReport<RegistryPolicyReport>& policy,
                                         const IdentityReport& identity,
                                         const RegistryEndpoints& endpoints = RegistryEndpoints::built_in());

}  // namespace brume::catalog
