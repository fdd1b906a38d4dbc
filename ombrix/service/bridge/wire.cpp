#include "ombrix/service/bridge/wire.h"

#include <nlohmann/json.hpp>
#include <set>

namespace ombrix::bridge {

namespace {

using Json = nlohmann::ordered_json;
constexpr int kMaxDepth = 128;

bool IsValidUtf8(std::string_view text) {
  Json probe = std::string(text);
  try {
    (void)probe.dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

Json Bytes(const std::string& data) {
  Json array = Json::array();
  for (unsigned char byte : data) array.push_back(byte);
  return Json{{"data", std::move(array)}};
}

std::string Path(const std::string& path) {
  if (!IsValidUtf8(path)) throw BridgeProtocolError("path contains invalid UTF-8 characters");
  return path;
}

// Strict parsing: one value, no trailing characters, no repeated keys, bounded nesting.
Json Parse(std::string_view payload) {
  std::vector<std::set<std::string>> keys;
  auto check = [&keys](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > kMaxDepth) throw BridgeProtocolError("recursion limit exceeded");
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second)
          throw BridgeProtocolError("duplicate field `" + parsed.get<std::string>() + "`");
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(payload.begin(), payload.end(), check);
  } catch (const Json::exception& error) {
    throw BridgeProtocolError(error.what());
  }
}

// The one member of a message object.
std::pair<std::string, const Json*> OnlyMember(const Json& message) {
  if (!message.is_object() || message.size() != 1) throw BridgeProtocolError("expected an object with one member");
  return {message.begin().key(), &message.begin().value()};
}

const Json& Member(const Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) throw BridgeProtocolError(std::string("missing field `") + name + "`");
  return object.at(name);
}

void OnlyMembers(const Json& object, std::size_t count) {
  if (object.size() != count) throw BridgeProtocolError("unknown field");
}

std::string Text(const Json& value) {
  if (!value.is_string()) throw BridgeProtocolError("expected a string");
  return value.get<std::string>();
}

std::string DataOf(const Json& payload) {
  const Json& array = Member(payload, "data");
  OnlyMembers(payload, 1);
  if (!array.is_array()) throw BridgeProtocolError("expected a byte array");
  std::string data;
  data.reserve(array.size());
  for (const auto& value : array) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) throw BridgeProtocolError("invalid byte");
    data += static_cast<char>(value.get<std::uint64_t>());
  }
  return data;
}

Launch LaunchOf(const Json& object) {
  Launch launch;
  const Json& pid = Member(object, "pid");
  if (!pid.is_number_integer()) throw BridgeProtocolError("invalid pid");
  launch.pid = pid.get<std::int64_t>();
  launch.exe_name = Text(Member(object, "exe_name"));
  launch.workdir = Text(Member(object, "workdir"));
  const Json& args = Member(object, "args");
  if (!args.is_array()) throw BridgeProtocolError("invalid args");
  for (const auto& arg : args) launch.args.push_back(Text(arg));
  const Json& environment = Member(object, "environment");
  if (!environment.is_object()) throw BridgeProtocolError("invalid environment");
  for (const auto& [name, value] : environment.items()) launch.environment[name] = Text(value);
  OnlyMembers(object, 5);
  return launch;
}

}  // namespace

std::string Encode(const MessageFromCommand& message) {
  Json json;
  if (const auto* launch = std::get_if<Launch>(&message)) {
    Json environment = Json::object();
    for (const auto& [name, value] : launch->environment) environment[name] = value;
    json["Launch"] = Json{{"pid", launch->pid},
                          {"exe_name", Path(launch->exe_name)},
                          {"workdir", Path(launch->workdir)},
                          {"args", launch->args},
                          {"environment", std::move(environment)}};
  } else {
    const auto& subsequent = std::get<SubsequentMessage>(message);
    if (const auto* input = std::get_if<Stdin>(&subsequent)) {
      json["Message"] = Json{{"Stdin", Bytes(input->data)}};
    } else {
      json["Message"] = "StdinEof";
    }
  }
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Encode(const MessageToCommand& message) {
  Json json;
  if (const auto* out = std::get_if<Stdout>(&message)) {
    json["Stdout"] = Bytes(out->data);
  } else if (const auto* err = std::get_if<Stderr>(&message)) {
    json["Stderr"] = Bytes(err->data);
  } else {
    json["ExitCode"] = std::get<ExitCode>(message).code;
  }
  return json.dump();
}

MessageFromCommand DecodeFromCommand(std::string_view payload) {
  const Json message = Parse(payload);
  auto [name, value] = OnlyMember(message);
  if (name == "Launch") return LaunchOf(*value);
  if (name != "Message") throw BridgeProtocolError("unknown variant `" + name + "`");
  if (value->is_string() && value->get<std::string>() == "StdinEof") return SubsequentMessage{StdinEof{}};
  auto [kind, data] = OnlyMember(*value);
  if (kind != "Stdin") throw BridgeProtocolError("unknown variant `" + kind + "`");
  return SubsequentMessage{Stdin{DataOf(*data)}};
}

MessageToCommand DecodeToCommand(std::string_view payload) {
  const Json message = Parse(payload);
  auto [name, value] = OnlyMember(message);
  if (name == "Stdout") return Stdout{DataOf(*value)};
  if (name == "Stderr") return Stderr{DataOf(*value)};
  if (name != "ExitCode") throw BridgeProtocolError("unknown variant `" + name + "`");
  if (!value->is_number_integer() || value->get<std::int64_t>() < INT32_MIN || value->get<std::int64_t>() > INT32_MAX)
    throw BridgeProtocolError("invalid exit code");
  return ExitCode{static_cast<std::int32_t>(value->get<std::int64_t>())};
}

std::string Frame(const std::string& payload) {
  if (payload.size() > kMaxFrame) throw BridgeProtocolError("frame size too big");
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  return frame + payload;
}

std::uint32_t FrameLength(const unsigned char header[4]) {
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
  if (length > kMaxFrame) throw BridgeProtocolError("frame size too big");
  return length;
}

std::string DebugText(const MessageToCommand& message) {
  auto bytes = [](const std::string& data) {
    std::string text = "[";
    for (std::size_t i = 0; i < data.size(); ++i) text += (i ? ", " : "") + std::to_string(static_cast<unsigned char>(data[i]));
    return text + "]";
  };
  if (const auto* out = std::get_if<Stdout>(&message)) return "Stdout { data: " + bytes(out->data) + " }";
  if (const auto* err = std::get_if<Stderr>(&message)) return "Stderr { data: " + bytes(err->data) + " }";
  return "ExitCode(" + std::to_string(std::get<ExitCode>(message).code) + ")";
}

std::string SocketPathOf(const std::string& launcher) {
  const auto slash = launcher.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = launcher.rfind('.');
  if (dot == std::string::npos || dot <= name_start) return launcher + ".sock";
  return launcher.substr(0, dot) + ".sock";
}

}  // namespace ombrix::bridge
