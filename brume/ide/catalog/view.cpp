#include "brume/ide/catalog/view.h"

namespace brume::catalog {
const char* trigger_name(RefreshTrigger t) {
  static const char* names[] = {"startup", "management", "forced", "scheduled", "other"};
  return names[static_cast<int>(t)];
}
const char* failure_name(RefreshFailure f) {
  static const char* names[] = {"network", "timeout", "invalidPayload", "saveFailed", "other"};
  return names[static_cast<int>(f)];
}

json::Value refresh_result_value(const RefreshResult& r) {
  switch (r.kind) {
    case RefreshResult::Kind::Success: return json::object({{"result", "success"}});
    case RefreshResult::Kind::Cancelled: return json::object({{"result", "cancelled"}});
    default: return json::object({{"result", "failed"}, {"reason", failure_name(r.reason)}});
  }
}

json::Value registry_section_value(const RegistrySection& s) {
  static const char* statuses[] = {"inProgress", "ready", "unavailable"};
  static const char* origins[] = {"default", "customUrl", "localFile", "nightly", "organization"};
  return json::object({{"status", statuses[static_cast<int>(s.status)]},
                       {"origin", origins[static_cast<int>(s.origin)]},
                       {"organizationName", s.organization_name ? json::Value(*s.organization_name) : json::Value(nullptr)},
                       {"policyPending", s.policy_pending},
                       {"catalog", s.catalog ? registry_document_value(*s.catalog) : json::Value(nullptr)}});
}

json::Value refresh_section_value(const RefreshSection& s) {
  json::Value last = nullptr;
  if (s.last) {
    last = refresh_result_value(s.last->second);
    last.as_object()["trigger"] = trigger_name(s.last->first);
  }
  return json::object({{"generation", s.generation},
                       {"inFlight", s.in_flight ? json::object({{"trigger", trigger_name(*s.in_flight)}}) : json::Value(nullptr)},
                       {"last", std::move(last)}});
}

json::Value policy_section_value(const PolicyInputs& p) {
  return json::object({{"configuration", p.configuration ? configuration_value(*p.configuration) : json::Value(nullptr)},
                       {"governance", p.governance ? governance_value(*p.governance) : json::Value(nullptr)},
                       {"overlayDisabledIds", json::text_array(p.overlay_disabled_ids.value_or(std::vector<std::string>{}))}});
}

json::Value local_section_value(const LocalReadingState& local) {
  const char* status = "notRead";
  json::Value error = nullptr;
  if (std::holds_alternative<LocalMissing>(local)) status = "missing";
  if (std::holds_alternative<LocalPresent>(local)) status = "read";
  if (const auto* bad = std::get_if<LocalNotValid>(&local)) status = "invalid", error = bad->message;
  json::Array agents;
  if (const AcpFile* f = record_in_force(local)) {
    const DefaultMcpSettings* d = f->default_mcp_settings ? &*f->default_mcp_settings : nullptr;
    for (const auto& [name, s] : f->agent_servers) {
      const McpChoice mcp = mcp_choice(s, d);
      json::Object a{{"kind", "local"},
                     {"id", "acp." + slugify_entry_id(name)},
                     {"name", name},
                     {"command", s.command},
                     {"args", json::text_array(s.args)},
                     {"env", text_map_value(s.env)},
                     {"useOrrisaMcp", orrisa_mcp_mode(mcp.use_orrisa_mcp)},
                     {"useCustomMcp", mcp.use_custom_mcp},
                     {"orrisaMcpAllowedTools", mcp.orrisa_mcp_allowed_tools ? json::text_array(*mcp.orrisa_mcp_allowed_tools) : json::Value(nullptr)}};
      if (s.application_workspace) a["applicationWorkspace"] = *s.application_workspace;
      agents.emplace_back(std::move(a));
    }
    for (const auto& [name, r] : f->remote) {
      agents.emplace_back(json::object({{"kind", "remote"},
                                        {"id", "acp.remote." + slugify_entry_id(name)},
                                        {"name", name},
                                        {"url", r.url},
                                        {"token", r.token ? json::Value(*r.token) : json::Value(nullptr)},
                                        {"authType", r.auth_type ? json::Value("skerry") : json::Value(nullptr)}}));
    }
  }
  return json::object({{"status", status}, {"agents", std::move(agents)}, {"error", std::move(error)}});
}

json::Value snapshot_value(const CatalogView& view) {
  json::Object o;
  for (size_t i = 0; i < view.size(); ++i) o[kSectionKeys[i]] = view[i];
  return o;
}

std::vector<json::Value> view_changes(const CatalogView& before, const CatalogView& after) {
  std::vector<json::Value> changes;
  for (size_t i = 0; i < after.size(); ++i) {
    if (before[i] == after[i]) continue;
    changes.push_back(json::object({{"type", kSectionChanges[i]}, {kSectionKeys[i], after[i]}}));
  }
  return changes;
}

}  // namespace brume::catalog
