#include "brume/ide/catalog/registry.h"

#include "brume/ide/catalog/error.h"
#include "brume/ide/catalog/jsonc.h"

namespace brume::catalog {
namespace {

using json::Reader;
using json::TextField;

constexpr std::string_view kObject = "a JSON object";

template <class T>
std::function<void(Reader&)> into(T& field, T (*reader)(Reader&)) {
  return [&field, reader](Reader& r) { field = reader(r); };
}

template <class T>
std::function<void(Reader&)> into_optional(std::optional<T>& field, T (*reader)(Reader&)) {
  return [&field, reader](Reader& r) { field = read_optional<T>(r, reader); };
}

BinaryTarget read_binary_target(Reader& r) {
  BinaryTarget t;
  json::read_record_text(r, kObject,
                         {{"archive", true, into(t.archive, read_text)},
                          {"sha256", false, into_optional(t.sha256, read_text)},
                          {"cmd", true, into(t.cmd, read_text)},
                          {"args", false, into(t.args, read_text_list)},
                          {"env", false, into(t.env, read_text_map)}});
  return t;
}

NpxPackage read_npx(Reader& r) {
  NpxPackage p;
  json::read_record_text(r, kObject,
                         {{"package", true, into(p.package, read_text)},
                          {"args", false, into(p.args, read_text_list)},
                          {"env", false, into(p.env, read_text_map)}});
  return p;
}

OrderedMap<BinaryTarget> read_binary_map(Reader& r) { return read_map<BinaryTarget>(r, read_binary_target); }

RegistryAgent read_agent(Reader& r) {
  RegistryAgent a;
  json::read_record_text(r, kObject,
                         {{"id", true, into(a.id, read_text)},
                          {"name", true, into(a.name, read_text)},
                          {"version", true, into(a.version, read_text)},
                          {"description", true, into(a.description, read_text)},
                          {"website", false, into_optional(a.website, read_text)},
                          {"repository", false, into_optional(a.repository, read_text)},
                          {"authors", false, into(a.authors, read_text_list)},
                          {"license", false, into_optional(a.license, read_text)},
                          {"icon", false, into_optional(a.icon, read_text)},
                          {"distribution", true, into(a.distribution, read_agent_distribution)},
                          {"protocols", false, into_optional(a.protocols, read_text_list)},
                          {"bundled", false, into(a.bundled, parse_lenient_bool)}});
  return a;
}

std::vector<RegistryAgent> read_agents(Reader& r) {
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing a value");
  if (r.peek() != '[') json::fail_invalid_type(r.parse_value(json::kDefaultDepthLimit), "a sequence");
  r.advance();
  std::vector<RegistryAgent> agents;
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing a list");
  if (r.peek() == ']') {
    r.advance();
    return agents;
  }
  for (;;) {
    agents.push_back(read_agent(r));
    r.skip_whitespace();
    if (r.at_end()) r.fail_eof("EOF while parsing a list");
    if (r.peek() == ']') break;
    if (r.peek() != ',') r.fail_here("expected `,` or `]`");
    r.advance();
  }
  r.advance();
  return agents;
}

NodeEnvironment read_node(Reader& r) {
  NodeEnvironment n;
  json::read_record_text(r, kObject, {{"version", true, into(n.version, read_text)}, {"sha256", true, into(n.sha256, read_text_map)}});
  return n;
}

RegistryEnvironments read_environments(Reader& r) {
  RegistryEnvironments e;
  json::read_record_text(r, kObject, {{"node", false, into_optional(e.node, read_node)}});
  return e;
}

void write_binary_target(std::string& out, const BinaryTarget& t) {
  bool first = true;
  out += '{';
  write_key(out, first, "archive");
  json::write_string_to(out, t.archive);
  if (t.sha256) write_key(out, first, "sha256"), json::write_string_to(out, *t.sha256);
  write_key(out, first, "cmd");
  json::write_string_to(out, t.cmd);
  if (!t.args.empty()) write_key(out, first, "args"), write_text_list(out, t.args);
  if (!t.env.empty()) write_key(out, first, "env"), write_text_map(out, t.env);
  out += '}';
}

void write_distribution(std::string& out, const AgentDistribution& d) {
  bool first = true;
  out += '{';
  if (d.binary) {
    write_key(out, first, "binary");
    out += '{';
    bool first_target = true;
    for (const auto& [platform, target] : *d.binary) {
      write_key(out, first_target, platform);
      write_binary_target(out, target);
    }
    out += '}';
  }
  if (d.npx) {
    write_key(out, first, "npx");
    bool f = true;
    out += '{';
    write_key(out, f, "package");
    json::write_string_to(out, d.npx->package);
    if (!d.npx->args.empty()) write_key(out, f, "args"), write_text_list(out, d.npx->args);
    if (!d.npx->env.empty()) write_key(out, f, "env"), write_text_map(out, d.npx->env);
    out += '}';
  }
  out += '}';
}

json::Value agent_value(const RegistryAgent& a) {
  json::Object o{{"id", a.id}, {"name", a.name}, {"version", a.version}, {"description", a.description}};
  if (a.website) o["website"] = *a.website;
  if (a.repository) o["repository"] = *a.repository;
  if (!a.authors.empty()) o["authors"] = json::text_array(a.authors);
  if (a.license) o["license"] = *a.license;
  if (a.icon) o["icon"] = *a.icon;
  json::Object d;
  if (a.distribution.binary) {
    json::Object targets;
    for (const auto& [platform, t] : *a.distribution.binary) {
      json::Object to{{"archive", t.archive}, {"cmd", t.cmd}};
      if (t.sha256) to["sha256"] = *t.sha256;
      if (!t.args.empty()) to["args"] = json::text_array(t.args);
      if (!t.env.empty()) to["env"] = text_map_value(t.env);
      targets[platform] = std::move(to);
    }
    d["binary"] = std::move(targets);
  }
  if (a.distribution.npx) {
    json::Object n{{"package", a.distribution.npx->package}};
    if (!a.distribution.npx->args.empty()) n["args"] = json::text_array(a.distribution.npx->args);
    if (!a.distribution.npx->env.empty()) n["env"] = text_map_value(a.distribution.npx->env);
    d["npx"] = std::move(n);
  }
  o["distribution"] = std::move(d);
  if (a.protocols) o["protocols"] = json::text_array(*a.protocols);
  if (a.bundled) o["bundled"] = true;
  return o;
}

}  // namespace

AgentDistribution read_agent_distribution(Reader& r) {
  AgentDistribution d;
  json::read_record_text(r, kObject,
                         {{"binary", false, into_optional(d.binary, read_binary_map)}, {"npx", false, into_optional(d.npx, read_npx)}});
  return d;
}

RegistryDocument read_registry_document(std::string_view text) {
  Reader r(text);
  RegistryDocument doc;
  json::read_record_text(r, kObject,
                         {{"version", true, into(doc.version, read_text)},
                          {"agents", true, into(doc.agents, read_agents)},
                          {"environments", false, into_optional(doc.environments, read_environments)}});
  r.skip_whitespace();
  if (!r.at_end()) r.fail_here("trailing characters");
  return doc;
}

void write_registry_agent(std::string& out, const RegistryAgent& a) {
  bool first = true;
  out += '{';
  write_key(out, first, "id"), json::write_string_to(out, a.id);
  write_key(out, first, "name"), json::write_string_to(out, a.name);
  write_key(out, first, "version"), json::write_string_to(out, a.version);
  write_key(out, first, "description"), json::write_string_to(out, a.description);
  if (a.website) write_key(out, first, "website"), json::write_string_to(out, *a.website);
  if (a.repository) write_key(out, first, "repository"), json::write_string_to(out, *a.repository);
  if (!a.authors.empty()) write_key(out, first, "authors"), write_text_list(out, a.authors);
  if (a.license) write_key(out, first, "license"), json::write_string_to(out, *a.license);
  if (a.icon) write_key(out, first, "icon"), json::write_string_to(out, *a.icon);
  write_key(out, first, "distribution"), write_distribution(out, a.distribution);
  if (a.protocols) write_key(out, first, "protocols"), write_text_list(out, *a.protocols);
  if (a.bundled) write_key(out, first, "bundled"), out += "true";
  out += '}';
}

std::string write_registry_document(const RegistryDocument& doc) {
  std::string out;
  out.reserve(128);
  bool first = true;
  out += '{';
  write_key(out, first, "version"), json::write_string_to(out, doc.version);
  write_key(out, first, "agents");
  out += '[';
  for (size_t i = 0; i < doc.agents.size(); ++i) {
    if (i) out += ',';
    write_registry_agent(out, doc.agents[i]);
  }
  out += ']';
  if (doc.environments) {
    write_key(out, first, "environments");
    out += '{';
    if (doc.environments->node) {
      bool f = true;
      out += "\"node\":{";
      write_key(out, f, "version"), json::write_string_to(out, doc.environments->node->version);
      write_key(out, f, "sha256"), write_text_map(out, doc.environments->node->sha256);
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return out;
}

json::Value registry_document_value(const RegistryDocument& doc) {
  json::Array agents;
  for (const auto& a : doc.agents) agents.push_back(agent_value(a));
  json::Object o{{"version", doc.version}, {"agents", std::move(agents)}};
  if (doc.environments) {
    json::Object e;
    if (doc.environments->node)
      e["node"] = json::object({{"version", doc.environments->node->version}, {"sha256", text_map_value(doc.environments->node->sha256)}});
    o["environments"] = std::move(e);
  }
  return o;
}

DecodedRegistry decode_registry(std::string_view text) {
  DecodedRegistry result;
  try {
    result.document = read_registry_document(prepare_jsonc_text(text));
  } catch (const CatalogError& e) {
    throw CatalogError("the registry is not valid", e.text());
  } catch (const json::Fault& f) {
    throw CatalogError("the registry is not valid", f.text());
  }
  auto& agents = result.document.agents;
  std::vector<RegistryAgent> kept;
  for (auto& a : agents) {
    if (a.distribution.usable()) kept.push_back(std::move(a));
    else result.removed_ids.push_back(a.id);
  }
  agents = std::move(kept);
  return result;
}

}  // namespace brume::catalog
