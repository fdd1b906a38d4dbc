#pragma once
// What the IDE tells the catalogue: the open's parameters, the configuration, the governance report
// with its tagged parts, installed agents and the five intents, read from the host's JSON tree.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brume/ide/catalog/entries.h"
#include "brume/ide/json/value.h"

namespace brume::catalog {

enum class Publication { Current, WorkspacePending, Stale };

struct IdentityReport {
  enum class Kind { Unmanaged, Skerry, SkerryWorkspaceRequired, Fernhold } kind = Kind::Unmanaged;
  std::string id;  // workspaceId, organizationId or url
  bool operator==(const IdentityReport&) const = default;
};

struct RegistryPolicyReport {
  enum class Kind { BuiltIn, UserManaged, Workspace, Inline } kind = Kind::BuiltIn;
  std::string text;  // registryUrl or registryJson
  bool operator==(const RegistryPolicyReport&) const = default;
};

enum class ValueKind { NotApplicable, NotConfigured, Loading, WorkspaceRequired, Ready, Failure };

template <class T>
struct ValueReport {
  ValueKind kind = ValueKind::Loading;
  std::optional<T> value;  // Ready
  bool operator==(const ValueReport&) const = default;
};

struct GovernanceReport {
  Publication publication = Publication::Current;
  std::optional<IdentityReport> expected_identity;
  IdentityReport identity;
  ValueReport<RegistryPolicyReport> registry;
  ValueReport<bool> custom_agents_allowed;
  std::optional<std::string> organization_name;
  bool operator==(const GovernanceReport&) const = default;
};

struct Configuration {
  std::string url;
  std::optional<std::string> path;
  bool nightly = false;
  bool region_based_registry = true;
  std::optional<std::string> region;
  bool operator==(const Configuration&) const = default;
};

struct PolicyInputs {
  std::optional<Configuration> configuration;
  std::optional<GovernanceReport> governance;
  std::optional<std::vector<std::string>> overlay_disabled_ids;
  bool operator==(const PolicyInputs&) const = default;
};

struct Paths {
  std::string installed_file;
  std::optional<std::string> cache_dir, acp_json, overlay_file;
  bool operator==(const Paths&) const = default;
};

struct CatalogOpenParams {
  Paths paths;
  std::optional<PolicyInputs> policy;
  bool watch = false;
};

struct StartRuntime {};
struct ReportConfiguration {
  Configuration configuration;
};
struct ReportGovernance {
  GovernanceReport governance;
};
struct ReportOverlayToggles {
  std::vector<std::string> disabled_ids;
};
struct ReportInstalled {
  std::vector<Install> agents;
};
using Intent = std::variant<StartRuntime, ReportConfiguration, ReportGovernance, ReportOverlayToggles, ReportInstalled>;

// Each throws json::Fault with the reader's text. `in_intent`: read inside an intent's payload.
GovernanceReport read_governance(const json::Value& v, bool in_intent = false);
Configuration read_configuration(const json::Value& v, bool in_intent = false);
Install read_install(const json::Value& v, bool in_intent = false);
PolicyInputs read_policy_inputs(const json::Value& v);
CatalogOpenParams read_open_params(const json::Value& v);
Intent read_intent(const json::Value& v);
// True when `type` names one of the five intents.
bool is_intent_type(std::string_view type);

json::Value governance_value(const GovernanceReport& g);
json::Value configuration_value(const Configuration& c);

}  // namespace brume::catalog
