/*
 * Reads the host's JSON tree into the open parameters, policy inputs and intents, and writes
 * governance and configuration back to JSON. Variants are resolved by their position in name
 * tables, and that index is cast to the enum or picks the intent; the writers use the same tables
 * in reverse. Records and tagged values may come as objects or as positional arrays, though the
 * open parameters themselves must be an object. The in_intent flag is handed down through the
 * nested readers, where it changes error texts and admits a few extra forms. Input that does not
 * fit ends in a json::Fault.
 */
#include "brume/ide/catalog/inputs.h"

#include <array>
#include <cctype>
#include <span>

#include "brume/ide/json/reader.h"

namespace brume::catalog {
namespace {

using json::Fault;
using json::Value;

std::string backquoted_list(std::span<const std::string_view> names) {
  std::string out;
  // The separator goes before each name but the first, so two names come out as two backquoted
  // words with a comma between them.
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

std::string text_of(const Value& v) { return std::string(json::read_string_member(v)); }
bool bool_of(const Value& v) {
  if (!v.is_bool()) json::fail_invalid_type(v, "a boolean");
  return v.as_bool();
}
// Order and duplicates are kept, and an empty array gives an empty list.
std::vector<std::string> texts_of(const Value& v) {
  if (!v.is_array()) json::fail_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.push_back(text_of(e));
  return out;
}

// A record from the tree; an array with too many elements fails in the caller's words.
void read_struct(const Value& v, std::string_view record, const std::vector<json::Field>& fields, bool in_intent) {
  // Only an overlong array is handled here; shorter arrays and other values go on to read_record.
  // Three elements for the two fields of Install give "expected 2 elements in sequence" inside an
  // intent and "expected fewer elements in array" elsewhere.
  if (v.is_array() && v.as_array().size() > fields.size()) {
    const size_t n = v.as_array().size();
    if (in_intent)
      throw Fault("invalid length " + std::to_string(n) + ", expected " + std::to_string(fields.size()) +
                  (fields.size() == 1 ? " element in sequence" : " elements in sequence"));
    throw Fault("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
  json::read_record(v, std::string("struct ") + std::string(record), fields);
}

// A tagged record: the variant's index and the value of its one field (if it has one).
struct Tagged {
  size_t index;
  // Borrowed from the tree that was read, so it must be used while that tree lives. It is null for
  // a variant without a field.
  const Value* field;
};

// The tables kinds and fields run parallel, and an empty field name marks a variant that carries
// nothing. For the registry policy, the array ["workspace", "u"] and the object with kind
// "workspace" and registryUrl "u" both give index 2 and a pointer to "u".
Tagged read_tagged(const Value& v, std::string_view record, std::span<const std::string_view> kinds,
                   std::span<const std::string_view> fields, bool in_intent) {
  auto resolve = [&](const Value& tag) -> size_t {
    if (tag.is_string()) {
      for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == tag.as_string()) return i;
      throw Fault("unknown variant `" + tag.as_string() + "`, expected one of " + backquoted_list(kinds));
    }
    // Inside an intent a tag may also be the variant's number. With four kinds, 3 is taken and 4
    // is refused, which keeps the lookup in fields within range.
    if (in_intent && tag.is_unsigned()) {
      if (tag.as_unsigned() < kinds.size()) return tag.as_unsigned();
      json::fail_invalid_value(tag, "variant index 0 <= i < " + std::to_string(kinds.size()));
    }
    json::fail_invalid_type(tag, "variant identifier");
  };
  if (v.is_array()) {
    const auto& items = v.as_array();
    // Must come before the length tests: items.size() - 1 is unsigned and would wrap on an empty
    // array.
    if (items.empty()) throw Fault("missing field `kind`");
    const size_t index = resolve(items[0]);
    const size_t takes = fields[index].empty() ? 0 : 1;
    // Can hold only when a field is expected and just the tag is there, which is why the text
    // names length 0 and 1 element outright.
    if (items.size() - 1 < takes)
    {
      std::string variant(kinds[index]);
      // The error names the variant with a capital, "skerry" as "Skerry". The cast to unsigned
      // char is needed because toupper is undefined for negative char values.
      variant[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(variant[0])));
      throw Fault("invalid length 0, expected struct variant " + std::string(record) + "::" + variant + " with 1 element");
    }
    // A variant without a field refuses any extra element: ["unmanaged", "x"] fails with "invalid
    // length 1, expected 0 elements in sequence".
    if (items.size() - 1 > takes)
      throw Fault("invalid length " + std::to_string(items.size() - 1) + ", expected " + std::to_string(takes) +
                  (takes == 1 ? " element in sequence" : " elements in sequence"));
    return {index, takes ? &items[1] : nullptr};
  }
  if (!v.is_object()) json::fail_invalid_type(v, "internally tagged enum " + std::string(record));
  const Value* tag = v.find("kind");
  if (!tag) throw Fault("missing field `kind`");
  const size_t index = resolve(*tag);
  // Other members of the object are not looked at, so an "unmanaged" identity that also has a url
  // is read as plain unmanaged, whereas the array form is strict about extras.
  if (fields[index].empty()) return {index, nullptr};
  const Value* field = v.find(fields[index]);
  if (!field) throw Fault("missing field `" + std::string(fields[index]) + "`");
  return {index, field};
}

// Each pair of tables shares one index, and its order must match the enumerators in the header,
// since readers cast the index to the enum and writers cast back. A new variant needs its entry at
// the same place in all of them.
constexpr std::string_view kIdentityKinds[] = {"unmanaged", "skerry", "skerryWorkspaceRequired", "fernhold"};
constexpr std::string_view kIdentityFields[] = {"", "workspaceId", "organizationId", "url"};
constexpr std::string_view kRegistryKinds[] = {"builtIn", "userManaged", "workspace", "inline"};
constexpr std::string_view kRegistryFields[] = {"", "", "registryUrl", "registryJson"};
constexpr std::string_view kValueKinds[] = {"notApplicable", "notConfigured", "loading", "workspaceRequired", "ready", "failure"};
// Only "ready" has a field, so the other kinds leave ValueReport's value empty.
constexpr std::string_view kValueFields[] = {"", "", "", "", "value", ""};
constexpr std::string_view kPublications[] = {"current", "workspacePending", "stale"};

IdentityReport read_identity(const Value& v, bool in_intent) {
  const Tagged t = read_tagged(v, "IdentityReport", kIdentityKinds, kIdentityFields, in_intent);
  // A kind without a field gets an empty id.
  return {static_cast<IdentityReport::Kind>(t.index), t.field ? text_of(*t.field) : std::string()};
}

RegistryPolicyReport read_registry_policy(const Value& v, bool in_intent) {
  const Tagged t = read_tagged(v, "RegistryPolicyReport", kRegistryKinds, kRegistryFields, in_intent);
  return {static_cast<RegistryPolicyReport::Kind>(t.index), t.field ? text_of(*t.field) : std::string()};
}

template <class T, class F>
ValueReport<T> read_value_report(const Value& v, bool in_intent, F&& read) {
  const Tagged t = read_tagged(v, "ValueReport", kValueKinds, kValueFields, in_intent);
  ValueReport<T> r;
  r.kind = static_cast<ValueKind>(t.index);
  // The caller's read function runs only for "ready", the one kind with a field.
  if (t.field) r.value = read(*t.field);
  return r;
}

Publication read_publication(const Value& v, bool in_intent) {
  auto name_of = [](const std::string& name) {
    for (size_t i = 0; i < std::size(kPublications); ++i)
      if (kPublications[i] == name) return static_cast<Publication>(i);
    throw Fault("unknown variant `" + name + "`, expected one of " + backquoted_list(kPublications));
  };
  if (v.is_string()) return name_of(v.as_string());
  if (!v.is_object()) json::fail_invalid_type(v, "string or map");
  const auto& o = v.as_object();
  if (o.size() != 1) throw Fault("invalid value: map, expected map with a single key");
  const auto& [name, member] = *o.begin();
  // Outside an intent only null counts as the unit value; inside one an empty object does too, so
  // {"stale": {}} is accepted there.
  const bool unit = member.is_null() || (in_intent && member.is_object() && member.as_object().empty());
  // Resolved before the unit test fails, so an unknown name is reported ahead of a wrong member
  // type.
  const Publication p = name_of(name);
  if (!unit) json::fail_invalid_type(member, "unit");
  return p;
}

Value identity_value(const IdentityReport& i) {
  json::Object o{{"kind", std::string(kIdentityKinds[static_cast<size_t>(i.kind)])}};
  const auto field = kIdentityFields[static_cast<size_t>(i.kind)];
  // The member is written for each kind that has one, even when the id is empty, because
  // read_tagged refuses an object that lacks it.
  if (!field.empty()) o[std::string(field)] = i.id;
  return o;
}
Value registry_policy_value(const RegistryPolicyReport& r) {
  json::Object o{{"kind", std::string(kRegistryKinds[static_cast<size_t>(r.kind)])}};
  const auto field = kRegistryFields[static_cast<size_t>(r.kind)];
  if (!field.empty()) o[std::string(field)] = r.text;
  return o;
}
template <class T, class F>
Value value_report_value(const ValueReport<T>& r, F&& write) {
  json::Object o{{"kind", std::string(kValueKinds[static_cast<size_t>(r.kind)])}};
  // A Ready report should carry a value: without one only the kind is written, and
  // read_value_report would reject that for its missing field.
  if (r.kind == ValueKind::Ready && r.value) o["value"] = write(*r.value);
  return o;
}

// These three tables and the cases of build_intent share one index. Changing the order in one
// place means changing it in all of them.
constexpr std::array<std::string_view, 5> kIntentTypes = {"x-brume-ide/acpStartRuntime", "x-brume-ide/acpReportConfiguration",
                                                      "x-brume-ide/acpReportGovernance", "x-brume-ide/acpReportOverlayToggles",
                                                      "x-brume-ide/acpReportInstalled"};
// The empty first entry is never looked up, because read_intent returns for index 0 before it
// needs a field.
constexpr std::array<std::string_view, 5> kIntentFields = {"", "configuration", "governance", "disabledIds", "agents"};
constexpr std::array<std::string_view, 5> kIntentVariants = {"StartRuntime", "ReportConfiguration", "ReportGovernance",
                                                         "ReportOverlayToggles", "ReportInstalled"};

// Expects an index from 1 to 4. StartRuntime has no payload and must be handled by the caller, as
// index 0 would fall into the default case and be read as a list of agents.
Intent build_intent(size_t index, const Value& field) {
  switch (index) {
    case 1: return ReportConfiguration{read_configuration(field, true)};
    case 2: return ReportGovernance{read_governance(field, true)};
    case 3: return ReportOverlayToggles{texts_of(field)};
    default: {
      if (!field.is_array()) json::fail_invalid_type(field, "a sequence");
      ReportInstalled r;
      for (const auto& e : field.as_array()) r.agents.push_back(read_install(e, true));
      return r;
    }
  }
}

}  // namespace

GovernanceReport read_governance(const Value& v, bool in_intent) {
  GovernanceReport g;
  bool has_publication = false, has_identity = false, has_registry = false, has_custom = false;
  // The order of this list is also the order of the array form, which the loop below reads by
  // position.
  const std::vector<json::Field> fields = {
      {"publication", true, [&](const Value& x) { g.publication = read_publication(x, in_intent), has_publication = true; }},
      {"expectedIdentity", false, [&](const Value& x) { if (!x.is_null()) g.expected_identity = read_identity(x, in_intent); }},
      {"identity", true, [&](const Value& x) { g.identity = read_identity(x, in_intent), has_identity = true; }},
      {"registry", true, [&](const Value& x) {
         g.registry = read_value_report<RegistryPolicyReport>(x, in_intent, [&](const Value& y) { return read_registry_policy(y, in_intent); });
         has_registry = true;
       }},
      {"customAgentsAllowed", true, [&](const Value& x) {
         g.custom_agents_allowed = read_value_report<bool>(x, in_intent, bool_of);
         has_custom = true;
       }},
      {"organizationName", false, [&](const Value& x) { if (!x.is_null()) g.organization_name = text_of(x); }},
  };
  if (v.is_array()) {
    const auto& items = v.as_array();
    // Overlong arrays are refused before any element is read, with a text that depends on
    // in_intent.
    if (items.size() > 6) {
      if (in_intent) throw Fault("invalid length " + std::to_string(items.size()) + ", expected 6 elements in sequence");
      throw Fault("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    }
    for (size_t i = 0; i < 6; ++i) {
      // Only the sixth element, organizationName, may be left out. The array form needs
      // expectedIdentity in its place, though it may be null. Three elements are read first and
      // then fail with "invalid length 3", so a bad element among them is reported before the
      // short length.
      if (i < items.size()) fields[i].read(items[i]);
      else if (i < 5) throw Fault("invalid length " + std::to_string(i) + ", expected struct GovernanceReport with 6 elements");
    }
    return g;
  }
  json::read_record(v, "struct GovernanceReport", fields);
  return g;
}

Configuration read_configuration(const Value& v, bool in_intent) {
  Configuration c;
  // Members that are absent keep the struct's defaults, so regionBasedRegistry stays true and
  // nightly false. A null is taken as absent for path and region, but the other three pass it on
  // to their type readers.
  read_struct(v, "Configuration",
              {{"url", false, [&](const Value& x) { c.url = text_of(x); }},
               {"path", false, [&](const Value& x) { if (!x.is_null()) c.path = text_of(x); }},
               {"nightly", false, [&](const Value& x) { c.nightly = bool_of(x); }},
               {"regionBasedRegistry", false, [&](const Value& x) { c.region_based_registry = bool_of(x); }},
               {"region", false, [&](const Value& x) { if (!x.is_null()) c.region = text_of(x); }}},
              in_intent);
  return c;
}

Install read_install(const Value& v, bool in_intent) {
  Install i;
  // The member is stored as explicit_install because "explicit" is a C++ keyword.
  read_struct(v, "Install",
              {{"id", true, [&](const Value& x) { i.id = text_of(x); }},
               {"explicit", true, [&](const Value& x) { i.explicit_install = bool_of(x); }}},
              in_intent);
  return i;
}

PolicyInputs read_policy_inputs(const Value& v) {
  PolicyInputs p;
  // A null leaves the optional empty, which differs from an empty overlayDisabledIds array: that
  // sets a list with no ids. The nested readers run with in_intent at its default of false.
  read_struct(v, "PolicyInputs",
              {{"configuration", false, [&](const Value& x) { if (!x.is_null()) p.configuration = read_configuration(x); }},
               {"governance", false, [&](const Value& x) { if (!x.is_null()) p.governance = read_governance(x); }},
               {"overlayDisabledIds", false, [&](const Value& x) { if (!x.is_null()) p.overlay_disabled_ids = texts_of(x); }}},
              false);
  return p;
}

CatalogOpenParams read_open_params(const Value& v) {
  CatalogOpenParams params;
  auto path_of = [](const Value& x) {
    if (!x.is_string()) json::fail_invalid_type(x, "path string");
    return x.as_string();
  };
  auto optional_path = [&](std::optional<std::string>& field) {
    // The closure is used after optional_path has returned, so it holds path_of by value. The
    // captured field refers to a member of params, which lives until the read is over.
    return [&field, path_of](const Value& x) { if (!x.is_null()) field = path_of(x); };
  };
  // Keeps the array form out at the top level; the nested Paths record goes through read_struct,
  // which lets arrays through to read_record.
  if (!v.is_object()) json::fail_invalid_type(v, "struct CatalogOpenParams");
  json::read_record(
      v, "struct CatalogOpenParams",
      {{"paths", true, [&](const Value& x) {
          read_struct(x, "Paths",
                      {{"installedFile", true, [&](const Value& y) { params.paths.installed_file = path_of(y); }},
                       {"cacheDir", false, optional_path(params.paths.cache_dir)},
                       {"acpJson", false, optional_path(params.paths.acp_json)},
                       {"overlayFile", false, optional_path(params.paths.overlay_file)}},
                      false);
        }},
       {"policy", false, [&](const Value& x) { if (!x.is_null()) params.policy = read_policy_inputs(x); }},
       {"watch", false, [&](const Value& x) { params.watch = bool_of(x); }}});
  return params;
}

bool is_intent_type(std::string_view type) {
  // Compares whole names, case included, with the table that read_intent resolves tags from, so a
  // type accepted here is known there as well.
  for (auto t : kIntentTypes)
    if (t == type) return true;
  return false;
}

Intent read_intent(const Value& v) {
  auto resolve = [](const Value& tag) -> size_t {
    // Unlike read_tagged, this never takes a number as the tag, only the full type name.
    if (!tag.is_string()) json::fail_invalid_type(tag, "variant identifier");
    for (size_t i = 0; i < kIntentTypes.size(); ++i)
      if (kIntentTypes[i] == tag.as_string()) return i;
    throw Fault("unknown variant `" + tag.as_string() + "`, expected one of " + backquoted_list(kIntentTypes));
  };
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty()) throw Fault("missing field `type`");
    const size_t index = resolve(items[0]);
    // StartRuntime is the one intent without a payload; the other four take exactly one element
    // after the type.
    const size_t takes = index == 0 ? 0 : 1;
    if (items.size() - 1 < takes)
      throw Fault("invalid length 0, expected struct variant Intent::" + std::string(kIntentVariants[index]) + " with 1 element");
    if (items.size() - 1 > takes)
      throw Fault("invalid length " + std::to_string(items.size() - 1) + ", expected " + std::to_string(takes) +
                  (takes == 1 ? " element in sequence" : " elements in sequence"));
    // Has to come before the next line, since items[1] does not exist for a StartRuntime array.
    if (index == 0) return StartRuntime{};
    return build_intent(index, items[1]);
  }
  if (!v.is_object()) json::fail_invalid_type(v, "internally tagged enum Intent");
  const Value* tag = v.find("type");
  if (!tag) throw Fault("missing field `type`");
  const size_t index = resolve(*tag);
  // Further members of a StartRuntime object are ignored.
  if (index == 0) return StartRuntime{};
  const Value* field = v.find(kIntentFields[index]);
  if (!field) throw Fault("missing field `" + std::string(kIntentFields[index]) + "`");
  return build_intent(index, *field);
}

Value governance_value(const GovernanceReport& g) {
  json::Object o{{"publication", std::string(kPublications[static_cast<size_t>(g.publication)])},
                 {"identity", identity_value(g.identity)},
                 {"registry", value_report_value(g.registry, registry_policy_value)},
                 {"customAgentsAllowed", value_report_value(g.custom_agents_allowed, [](bool b) { return Value(b); })}};
  // Absent optionals are left out here, while configuration_value writes them as null. The
  // matching readers take either form as absent.
  if (g.expected_identity) o["expectedIdentity"] = identity_value(*g.expected_identity);
  if (g.organization_name) o["organizationName"] = *g.organization_name;
  return o;
}

Value configuration_value(const Configuration& c) {
  return json::object({{"url", c.url},
                       {"path", c.path ? Value(*c.path) : Value(nullptr)},
                       {"nightly", c.nightly},
                       {"regionBasedRegistry", c.region_based_registry},
                       {"region", c.region ? Value(*c.region) : Value(nullptr)}});
}

}  // namespace brume::catalog
