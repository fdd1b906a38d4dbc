#include "brume/ide/catalog/policy.h"

namespace brume::catalog {
namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // Unicode white space at both ends: the ASCII ones and the common wider ones.
  static const char* spaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                                 "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                 "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                 "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::string_view s = *name;
  for (bool changed = true; changed;) {
    changed = false;
    for (const char* sp : spaces) {
      const std::string_view w(sp);
      if (s.starts_with(w)) s.remove_prefix(w.size()), changed = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), changed = true;
    }
  }
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

PolicyDecision evaluate_policy(const PolicyInputs& inputs, const std::optional<RegistrySelection>& current, const ShownRegistry& shown,
                               const RegistryEndpoints& endpoints) {
  IdentityReport identity;
  ValueReport<RegistryPolicyReport> registry{ValueKind::Loading, std::nullopt};
  std::optional<std::string> organization;
  const GovernanceReport* g = inputs.governance ? &*inputs.governance : nullptr;
  if (g && g->publication != Publication::Stale) {
    identity = g->identity, registry = g->registry, organization = g->organization_name;
  } else if (g) {
    identity = g->expected_identity.value_or(IdentityReport{});
  }
  PolicyDecision d;
  d.chosen = choose_registry_source(inputs.configuration.value_or(Configuration{}), registry, identity, endpoints);
  d.pending = !g || g->publication == Publication::WorkspacePending || registry.kind == ValueKind::Loading;
  d.refused = (registry.kind == ValueKind::WorkspaceRequired || registry.kind == ValueKind::Failure) &&
              std::holds_alternative<UnavailableSource>(d.chosen.source);
  d.region_pending = std::holds_alternative<PendingRegionSource>(d.chosen.source);
  d.workspace_required = registry.kind == ValueKind::WorkspaceRequired;
  const bool same_managed = d.chosen.identity.kind != IdentityReport::Kind::Unmanaged && current && current->identity == d.chosen.identity;
  d.kept = (d.pending || d.refused) && same_managed ? *current : d.chosen;
  if (d.refused) d.view = {RegistryStatus::Unavailable, nullptr};
  else if (d.pending) d.view = {RegistryStatus::InProgress, nullptr};
  else if (current && d.kept == *current) d.view = shown;
  else d.view = {RegistryStatus::InProgress, nullptr};
  d.organization_name = trimmed(organization);
  return d;
}

CustomAgents custom_agents_verdict(const PolicyInputs& inputs) {
  if (!inputs.governance) return CustomAgents::Loading;
  const auto& v = inputs.governance->custom_agents_allowed;
  if (v.kind == ValueKind::Loading) return CustomAgents::Loading;
  return v.kind == ValueKind::Ready && v.value == true ? CustomAgents::Allowed : CustomAgents::Refused;
}

}  // namespace brume::catalog
