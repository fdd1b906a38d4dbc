/*
 * Turns the readings of acp.json, the overlay, the registry and the installed list into the
 * catalogue's entries and its two presence flags. A reading first passes through
 * update_local_reading(), which keeps the last valid record when the file stops being valid;
 * record_in_force() then gives that record to both published values. entries_value() lists the
 * user's servers first, under ids made by slugify_entry_id(), and then the registry's agents, each
 * with a fingerprint over the agent and its overlay distribution. The functions keep no state of
 * their own: results depend on the arguments, and pointers into them are borrowed.
 */
#include "brume/ide/catalog/entries.h"

#include <openssl/evp.h>

#include <algorithm>

#include "brume/ide/host/utf8.h"

namespace brume::catalog {
namespace {

// One code point of UTF-8 text (already valid); gives its length.
uint32_t decode(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  if (b < 0xE0 && i + 1 < s.size()) return len = 2, (b & 0x1Fu) << 6 | (s[i + 1] & 0x3F);
  // The lead byte gives the length and each following byte adds six bits: E2 84 AA yields 2 << 12,
  // 4 << 6 and 0x2A, which together are U+212A.
  if (b < 0xF0 && i + 2 < s.size()) return len = 3, (b & 0x0Fu) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
  if (i + 3 < s.size()) return len = 4, (b & 0x07u) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
  // A sequence cut short by the end of the text moves on by one byte, so the caller's loop still
  // ends.
  return len = 1, 0xFFFD;
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += digits[bytes[i] >> 4], out += digits[bytes[i] & 15];
  return out;
}

}  // namespace

LocalReadingState update_local_reading(const LocalReadingState& state, const AcpReading& reading) {
  // A file that is gone clears the record, while an invalid one carries it along, even through
  // several failures in a row.
  if (std::holds_alternative<AcpMissing>(reading)) return LocalMissing{};
  if (const auto* f = std::get_if<AcpFile>(&reading)) return LocalPresent{*f};
  const AcpFile* kept = record_in_force(state);
  return LocalNotValid{std::get<std::string>(reading), kept ? std::optional<AcpFile>(*kept) : std::nullopt};
}

// The result points into state and lasts only as long as that value is unchanged.
const AcpFile* record_in_force(const LocalReadingState& state) {
  if (const auto* p = std::get_if<LocalPresent>(&state)) return &p->record;
  if (const auto* n = std::get_if<LocalNotValid>(&state)) return n->kept ? &*n->kept : nullptr;
  return nullptr;
}

std::string slugify_entry_id(std::string_view name) {
  std::string slug;
  bool in_run = false;
  auto keep = [&](char c) {
    slug += c;
    in_run = false;
  };
  // A run of separators gives one hyphen: "My  Agent (v2)!" becomes "my-agent-v2-" in the loop and
  // "my-agent-v2" after the trim below.
  auto separate = [&] {
    if (!in_run) slug += '-';
    in_run = true;
  };
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const uint32_t cp = decode(name, i, len);
    i += len;
    // Lower-casing: ASCII, and the two non-ASCII letters whose lower case begins with an ASCII one.
    if (cp >= 'A' && cp <= 'Z') keep(static_cast<char>(cp - 'A' + 'a'));
    else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) keep(static_cast<char>(cp));
    else if (cp == 0x0130) keep('i'), separate();  // "i" and a combining dot
    else if (cp == 0x212A) keep('k');              // the Kelvin sign
    else separate();
  }
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::string entry_fingerprint(const RegistryAgent& agent, const LocalDistribution* local) {
  // Agent and distribution are hashed as a two-element array, with null for no distribution, so a
  // change in the written text of either shows in the fingerprint. The result is the first 8
  // digest bytes as 16 hex characters.
  std::string text = "[";
  write_registry_agent(text, agent);
  text += ',';
  if (local) write_local_distribution(text, *local);
  else text += "null";
  text += ']';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, 8);
}

json::Value entries_value(const EntryInputs& in) {
  json::Array entries;
  const AcpFile* record = in.local ? record_in_force(*in.local) : nullptr;
  if (record && in.custom_agents != CustomAgents::Refused) {
    // Keyed by (kind, slug): servers are kind local, remotes kind remote; a later one replaces.
    struct Local {
      bool remote;
      std::string slug, name;
      const AgentServer* server;
    };
    std::vector<Local> locals;
    auto put = [&](bool remote, const std::string& name, const AgentServer* server) {
      std::string slug = slugify_entry_id(name);
      for (auto& l : locals) {
        // Names that differ can share a slug: "My Agent" and "my-agent" both give "my-agent", and
        // the later one takes over the entry.
        if (l.remote == remote && l.slug == slug) {
          l.name = name, l.server = server;
          return;
        }
      }
      locals.push_back({remote, std::move(slug), name, server});
    };
    for (const auto& [name, server] : record->agent_servers) put(false, name, &server);
    for (const auto& [name, remote] : record->remote) put(true, name, nullptr);
    // Remotes carry a null server pointer, and the loop below dereferences it, so they must go
    // before it runs.
    std::erase_if(locals, [](const Local& l) { return l.remote; });
    std::stable_sort(locals.begin(), locals.end(), [](const Local& a, const Local& b) { return a.slug < b.slug; });
    const DefaultMcpSettings* defaults = record->default_mcp_settings ? &*record->default_mcp_settings : nullptr;
    for (const auto& l : locals) {
      const AgentServer& s = *l.server;
      const McpChoice mcp = mcp_choice(s, defaults);
      json::Object entry{{"kind", "local"},
                         {"id", "acp." + l.slug},
                         {"displayName", l.name},
                         {"policyPending", in.custom_agents == CustomAgents::Loading},
                         {"command", s.command},
                         {"args", json::text_array(s.args)},
                         {"env", text_map_value(s.env)},
                         {"useOrrisaMcp", orrisa_mcp_mode(mcp.use_orrisa_mcp)},
                         {"useCustomMcp", mcp.use_custom_mcp},
                         {"orrisaMcpAllowedTools", mcp.orrisa_mcp_allowed_tools ? json::text_array(*mcp.orrisa_mcp_allowed_tools) : json::Value(nullptr)}};
      if (s.application_workspace) entry["applicationWorkspace"] = *s.application_workspace;
      entries.emplace_back(std::move(entry));
    }
  }
  if (in.shown_registry) {
    for (const auto& agent : in.shown_registry->agents) {
      // Disabled ids and installs are compared with the prefixed id, overlay keys with the bare
      // agent id.
      const std::string id = std::string(kRegistryPrefix) + agent.id;
      const LocalDistribution* local = nullptr;
      const bool disabled = in.disabled_ids && std::find(in.disabled_ids->begin(), in.disabled_ids->end(), id) != in.disabled_ids->end();
      // A disabled id keeps its agent in the list but without the local distribution.
      if (!disabled && in.overlay && in.overlay->agents_in_force) {
        for (const auto& [agent_id, d] : *in.overlay->agents_in_force)
          if (agent_id == agent.id) local = &d;
      }
      bool installed = false;
      if (in.installed && in.installed->has_value())
        for (const auto& i : **in.installed) installed = installed || i.id == id;
      json::Object entry{{"kind", "registry"},
                         {"id", id},
                         {"displayName", local && installed ? agent.name + " [*]" : agent.name},
                         {"fingerprint", entry_fingerprint(agent, local)}};
      entry["localOverlay"] = local ? local_distribution_value(*local) : json::Value(nullptr);
      entries.emplace_back(std::move(entry));
    }
  }
  return entries;
}

json::Value presence_value(const LocalReadingState& local, const std::optional<std::vector<Install>>& installed) {
  // Null means not known yet, as against false: acp.json has not been read, or no installed list
  // was reported.
  json::Value acp = nullptr;
  if (!std::holds_alternative<LocalNotRead>(local)) {
    const AcpFile* record = record_in_force(local);
    bool any = record && !record->agent_servers.empty();
    if (record)
      for (const auto& [name, r] : record->remote) any = any || !r.auth_type;
    acp = any;
  }
  json::Value inst = nullptr;
  if (installed) {
    bool any = false;
    for (const auto& i : *installed) {
      // One agent's own id does not count, in its prefixed or its bare form; other ids do if
      // explicitly installed and not blank.
      const bool own = i.id.starts_with("acp.") ? i.id == "acp.registry.tarnel" : i.id == "tarnel";
      any = any || (i.explicit_install && !host::is_blank(i.id) && !own);
    }
    inst = any;
  }
  return json::object({{"acpJson", std::move(acp)}, {"installed", std::move(inst)}});
}

}  // namespace brume::catalog
