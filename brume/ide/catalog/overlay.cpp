/*
 * Reads the user's overlay of local agent commands and tracks which agents are in force. The bytes
 * are cleaned to strict JSON, then walked with one shared reader that descends from the root
 * through "agents" to each entry's local distribution. Unknown keys become warnings, while a wrong
 * structure becomes an error, and a single error makes the whole reading invalid. The update step
 * folds each reading into a state in which an invalid file leaves the earlier agents in force. The
 * remaining functions write distributions and that state as JSON.
 */
#include "brume/ide/catalog/overlay.h"

#include <cerrno>
#include <functional>

#include "brume/ide/catalog/entries.h"
#include "brume/ide/catalog/error.h"
#include "brume/ide/catalog/jsonc.h"
#include "brume/ide/core/file_read.h"
#include "brume/ide/host/utf8.h"
#include "brume/ide/json/reader.h"

namespace brume::catalog {
namespace {

using json::Reader;

// Calls `member` for each member of the object at the reader (which must consume the value); false,
// with the value stepped over, when it is no object.
bool walk_object(Reader& r, const std::function<void(const std::string&)>& member) {
  // Either branch consumes exactly one value, so the caller can go on with the next member.
  r.skip_whitespace();
  if (r.peek() != '{') {
    r.skip_value();
    return false;
  }
  read_map_entries(r, member);
  return true;
}

// Cuts the reader's position off a message. It would refer to the prepared text, which is a single
// line once repeated keys have been merged, and not to the user's file.
std::string strip_position(const std::string& text) {
  const size_t at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// Collects the results of one walk. Errors do not stop it, so one reading can report the faults of
// several entries.
struct Walk {
  OverlayValid valid;
  std::vector<std::string> errors;

  void unsupported(const std::string& path_text, const std::string& key) {
    valid.warnings.push_back(path_text + ": '" + key + "' is not supported by the overlay and is ignored");
  }

  // Walks the nested object `name` at `path`, calling `inner` for the member `next`; others warn.
  bool nested(Reader& r, const std::string& path, const std::string& next, const std::function<void(Reader&)>& inner) {
    // A missing `next` can be known only after the last member, so this is remembered across the
    // callbacks.
    bool found = false;
    const bool is_object = walk_object(r, [&](const std::string& key) {
      if (key == next) {
        found = true;
        inner(r);
      } else {
        unsupported("'" + path + "'", key);
        r.skip_value();
      }
    });
    if (!is_object) {
      errors.push_back("'" + path + "' must be a JSON object");
      return false;
    }
    if (!found) errors.push_back("'" + path + "' has no '" + next + "'");
    return found;
  }

  void member(Reader& r, const std::string& key) {
    if (!key.starts_with(kRegistryPrefix)) {
      valid.warnings.push_back("'" + key + "' is not a registry agent id, so its entry is ignored");
      r.skip_value();
      return;
    }
    std::optional<LocalDistribution> local;
    // The nested calls report through `errors`, not through their results here. Comparing the
    // count shows whether this entry added an error, whatever earlier entries did.
    const size_t errors_before = errors.size();
    // a, d and l are all the same reader as r, each time further inside the entry. `local` is
    // filled only when the whole path agent, distribution, local exists.
    nested(r, key, "agent", [&](Reader& a) {
      nested(a, key + ".agent", "distribution", [&](Reader& d) {
        nested(d, key + ".agent.distribution", "local", [&](Reader& l) { local = read_local(l, key); });
      });
    });
    if (errors.size() != errors_before || !local) return;
    // An id that is already listed keeps its place and takes the new distribution. Ids are stored
    // without the registry prefix.
    for (auto& entry : valid.agents) {
      if (entry.first == key.substr(kRegistryPrefix.size())) {
        entry.second = std::move(*local);
        return;
      }
    }
    valid.agents.emplace_back(key.substr(kRegistryPrefix.size()), std::move(*local));
  }

  std::optional<LocalDistribution> read_local(Reader& r, const std::string& key) {
    r.skip_whitespace();
    if (r.peek() != '{') {
      r.skip_value();
      errors.push_back("'" + key + ".agent.distribution.local' must be a JSON object");
      return std::nullopt;
    }
    // Remembered before anything is consumed, because after a fault the reader stands somewhere
    // inside the object.
    const size_t start = r.offset();
    LocalDistribution d;
    try {
      json::read_record_text(r, "a JSON object",
                             {{"command", true, [&](Reader& x) { d.command = read_text(x); }},
                              {"args", false, [&](Reader& x) { d.args = read_text_list(x); }},
                              {"env", false, [&](Reader& x) { d.env = read_text_map(x); }}});
    } catch (const json::Fault& f) {
      errors.push_back("'" + key + "' has an invalid local distribution: " + strip_position(f.text()));
      // Step over the rest of the object from its start.
      Reader again(r.text().substr(start));
      again.skip_value();
      while (r.offset() < start + again.offset()) r.advance();
      return std::nullopt;
    }
    // A command can be present and still hold nothing to run, so this is tested after the record
    // was read.
    if (host::is_blank(d.command)) {
      errors.push_back("'" + key + "' has a blank local command");
      return std::nullopt;
    }
    return d;
  }
};

}  // namespace

OverlayReading overlay_reading_from_bytes(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  // A blank file counts as a valid overlay without agents, although it is not valid JSON.
  if (host::is_blank(text)) return OverlayValid{};
  std::string prepared;
  try {
    prepared = prepare_jsonc_text(text);
  } catch (const CatalogError& e) {
    return OverlayInvalid{{"The file is not valid JSON: " + e.text()}};
  }
  Walk walk;
  Reader r(prepared);
  // A root object without "agents" is valid and yields no agents. Because repeated keys were
  // merged beforehand, "agents" is met at most once.
  const bool is_object = walk_object(r, [&](const std::string& key) {
    if (key != "agents") {
      walk.unsupported("the root", key);
      r.skip_value();
      return;
    }
    const bool agents_object = walk_object(r, [&](const std::string& member) { walk.member(r, member); });
    if (!agents_object) walk.errors.push_back("'agents' must be a JSON object");
  });
  if (!is_object) return OverlayInvalid{{"the root must be a JSON object"}};
  // Entries that were read correctly are discarded along with their warnings when any other entry
  // has an error.
  if (!walk.errors.empty()) return OverlayInvalid{std::move(walk.errors)};
  // The explicit move is needed because `valid` is a member of a local and would otherwise be
  // copied.
  return std::move(walk.valid);
}

OverlayReading read_overlay_file(const std::string& path) {
  const core::FileRead file = core::read_regular_file(path);
  // A missing file is a valid empty overlay, so deleting it clears the agents in force. A file
  // that cannot be read is invalid and leaves them as they are.
  if (file.missing) return OverlayValid{};
  if (file.error) return OverlayInvalid{{"The file cannot be read: " + file.error->text}};
  return overlay_reading_from_bytes(file.bytes);
}

OverlayState update_overlay_reading(const OverlayState& state, const OverlayReading& reading) {
  // Reading the same content again changes nothing, so the count rises only when the reading
  // differs from the last one.
  if (state.last_reading && *state.last_reading == reading) return state;
  OverlayState next = state;
  next.last_reading = reading;
  // A valid reading replaces all agents; an invalid one keeps them. After valid A, invalid E and E
  // again, the count has risen by 2 and A's agents are still in force. If the first reading is
  // invalid, an empty set comes into force.
  if (const auto* valid = std::get_if<OverlayValid>(&reading)) next.agents_in_force = valid->agents;
  else if (!next.agents_in_force) next.agents_in_force.emplace();
  ++next.change_count;
  return next;
}

json::Value local_distribution_value(const LocalDistribution& d) {
  return json::object({{"command", d.command}, {"args", json::text_array(d.args)}, {"env", text_map_value(d.env)}});
}

// Appends the same three members as local_distribution_value(), but directly as text; a new field
// has to be added to both.
void write_local_distribution(std::string& out, const LocalDistribution& d) {
  bool first = true;
  out += '{';
  write_key(out, first, "command");
  json::write_string_to(out, d.command);
  write_key(out, first, "args");
  write_text_list(out, d.args);
  write_key(out, first, "env");
  write_text_map(out, d.env);
  out += '}';
}

// Reports the agents in force next to the outcome of the last reading. The two can differ: after
// an invalid reading the older agents appear together with the new errors.
json::Value overlay_section_value(const OverlayState& state) {
  json::Object agents;
  if (state.agents_in_force)
    for (const auto& [id, d] : *state.agents_in_force) agents[id] = local_distribution_value(d);
  // Stays null until the first reading. After one, both lists are present, and the one that does
  // not fit the outcome is empty.
  json::Value last_read = nullptr;
  if (state.last_reading) {
    json::Array warnings, errors;
    if (const auto* v = std::get_if<OverlayValid>(&*state.last_reading))
      for (const auto& w : v->warnings) warnings.emplace_back(w);
    if (const auto* i = std::get_if<OverlayInvalid>(&*state.last_reading))
      for (const auto& e : i->errors) errors.emplace_back(e);
    last_read = json::object({{"generation", state.change_count}, {"warnings", std::move(warnings)}, {"errors", std::move(errors)}});
  }
  return json::object({{"status", state.agents_in_force ? "read" : "notRead"}, {"agents", std::move(agents)}, {"lastRead", std::move(last_read)}});
}

}  // namespace brume::catalog
