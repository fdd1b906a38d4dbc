#include "brume/session/session_records.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "brume/session/session_dir.h"

namespace brume::session {
namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;
using ParseEvent = json::parse_event_t;

template <class T>
Ordered optional_value(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

struct ReadFailure {
  std::string text;
};

template <class T>
T read_unsigned(const json& value, const char* key) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max())
    throw ReadFailure{std::string("`") + key + "` is not an unsigned integer of its range"};
  return static_cast<T>(value.get<uint64_t>());
}

int32_t read_pid(const json& value) {
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max()))
    return static_cast<int32_t>(value.get<uint64_t>());
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    int64_t v = value.get<int64_t>();
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(v);
  }
  throw ReadFailure{"`child_pid` is not a signed 32-bit integer"};
}

std::string read_text(const json& value, const char* key) {
  if (!value.is_string()) throw ReadFailure{std::string("`") + key + "` is not a string"};
  return value.get<std::string>();
}

std::optional<std::string> read_optional_text(const json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  return read_text(value, key);
}

std::vector<std::string> read_texts(const json& value, const char* key) {
  if (!value.is_array()) throw ReadFailure{std::string("`") + key + "` is not an array of strings"};
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(read_text(item, key));
  return out;
}

constexpr const char* kInfoKeys[] = {"id", "cmd", "cwd", "created_at_ms", "child_pid", "owner",
                                     "launch_session", "hooks", "protocol_version"};

void read_info_field(Info& info, const std::string& key, const json& value) {
  if (key == "id") {
    auto id = parse_session_id(read_text(value, "id"));
    if (!id) throw ReadFailure{id.error().text};
    info.id = id.value();
  } else if (key == "protocol_version") {
    info.protocol_version = read_unsigned<uint32_t>(value, "protocol_version");
  } else if (key == "cmd") {
    info.cmd = read_texts(value, "cmd");
  } else if (key == "cwd") {
    info.cwd = read_text(value, "cwd");
  } else if (key == "created_at_ms") {
    info.created_at_ms = read_unsigned<uint64_t>(value, "created_at_ms");
  } else if (key == "child_pid") {
    info.child_pid = value.is_null() ? std::nullopt : std::optional<int32_t>(read_pid(value));
  } else if (key == "owner") {
    info.owner = read_optional_text(value, "owner");
  } else if (key == "launch_session") {
    info.launch_session = read_optional_text(value, "launch_session");
  } else if (key == "hooks") {
    if (!value.is_boolean()) throw ReadFailure{"`hooks` is not a boolean"};
    info.hooks = value.get<bool>();
  }
}

constexpr const char* kInfoOrder[] = {"id", "protocol_version", "cmd", "cwd", "created_at_ms",
                                      "child_pid", "owner", "launch_session", "hooks"};

Info read_info(const json& tree) {
  Info info;
  if (tree.is_array()) {
    if (tree.size() < 8 || tree.size() > 9)
      throw ReadFailure{"an Info array holds " + std::to_string(tree.size()) + " values, not 8 or 9"};
    for (size_t i = 0; i < tree.size(); ++i) read_info_field(info, kInfoOrder[i], tree[i]);
    return info;
  }
  if (!tree.is_object()) throw ReadFailure{"an Info is a JSON object"};
  for (const char* required : {"id", "protocol_version", "cmd", "cwd", "created_at_ms"})
    if (!tree.contains(required)) throw ReadFailure{std::string("missing field `") + required + "`"};
  for (const char* key : kInfoKeys) {
    auto found = tree.find(key);
    if (found != tree.end()) read_info_field(info, key, *found);
  }
  return info;
}

constexpr const char* kTargetOrder[] = {"authorization", "endpoint", "port_file", "wait_ms"};

void read_target_field(HookTarget& target, const std::string& key, const json& value) {
  if (key == "authorization") target.authorization = read_text(value, "authorization");
  else if (key == "endpoint") target.endpoint = read_text(value, "endpoint");
  else if (key == "port_file") target.port_file = read_text(value, "port_file");
  else if (key == "wait_ms") target.wait_ms = read_unsigned<uint64_t>(value, "wait_ms");
}

HookTarget read_target(const json& tree) {
  HookTarget target;
  if (tree.is_array()) {
    if (tree.size() != 4)
      throw ReadFailure{"a HookTarget array holds " + std::to_string(tree.size()) + " values, not 4"};
    for (size_t i = 0; i < 4; ++i) read_target_field(target, kTargetOrder[i], tree[i]);
    return target;
  }
  if (!tree.is_object()) throw ReadFailure{"a HookTarget is a JSON object"};
  for (const char* key : kTargetOrder) {
    auto found = tree.find(key);
    if (found == tree.end()) throw ReadFailure{std::string("missing field `") + key + "`"};
    read_target_field(target, key, *found);
  }
  return target;
}

// Parses text, failing on a key that the outermost object repeats and, with a limit, on nesting
// deeper than that many levels.
json parse_checked(const std::string& text, int depth_limit) {
  // The tree form (with a depth limit) keeps the last of a repeated key, as a parsed value does.
  const bool reject_duplicates = depth_limit == 0;
  std::set<std::string> top_keys;
  std::string failure;
  auto callback = [&](int depth, ParseEvent event, json& parsed) {
    if ((event == ParseEvent::object_start || event == ParseEvent::array_start) && depth_limit > 0 &&
        depth >= depth_limit && failure.empty())
      failure = "the JSON nests deeper than " + std::to_string(depth_limit) + " levels";
    if (reject_duplicates && event == ParseEvent::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second &&
        failure.empty())
      failure = "duplicate field `" + parsed.get<std::string>() + "`";
    return true;
  };
  json tree = json::parse(text, callback);
  if (!failure.empty()) throw ReadFailure{failure};
  return tree;
}

template <class Record, class Reader>
Result<Record, std::string> read_record(const std::string& text, int depth_limit, Reader reader) {
  try {
    return reader(parse_checked(text, depth_limit));
  } catch (const ReadFailure& failure) {
    return failure.text;
  } catch (const json::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace

std::string info_to_json(const Info& info) {
  Ordered out = Ordered::object();
  out["id"] = info.id;
  out["protocol_version"] = info.protocol_version;
  out["cmd"] = info.cmd;
  out["cwd"] = info.cwd;
  out["created_at_ms"] = info.created_at_ms;
  out["child_pid"] = optional_value(info.child_pid);
  out["owner"] = optional_value(info.owner);
  out["launch_session"] = optional_value(info.launch_session);
  out["hooks"] = info.hooks;
  // Texts of an Info are made valid UTF-8 by whoever fills it; replace rather than fail regardless.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

Result<Info, std::string> info_from_json(const std::string& text) {
  return read_record<Info>(text, 0, read_info);
}

Result<Info, std::string> info_from_json_limited(const std::string& text) {
  return read_record<Info>(text, kInfoQueryDepthLimit, read_info);
}

Result<std::string, Failure> hook_target_to_json(const HookTarget& target) {
  Ordered out = Ordered::object();
  out["authorization"] = target.authorization;
  out["endpoint"] = target.endpoint;
  out["port_file"] = target.port_file;
  out["wait_ms"] = target.wait_ms;
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& error) {
    return Failure{error.what()};
  }
}

Result<HookTarget, std::string> hook_target_from_json(const std::string& text) {
  return read_record<HookTarget>(text, 0, read_target);
}

}  // namespace brume::session
