#include "daemon/toolagent/deploy/connection_details.h"

#include "daemon/sshdeploy/line_protocol.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <limits>

namespace app::daemon::agent::deploy {
namespace {

using Json = nlohmann::ordered_json;
using quill::util::IllegalArgumentException;
using quill::util::IllegalStateException;

// Failures of the strict reader name the record and the field, never a value: the payload holds the token.
[[noreturn]] void refuse(const std::string& where, const std::string& what) { throw IllegalArgumentException(where + ": " + what); }

void requireExactKeys(const Json& object, const std::string& where, std::initializer_list<const char*> keys) {
  if (!object.is_object()) refuse(where, "expected an object");
  for (const char* key : keys) {
    if (!object.contains(key)) refuse(where, std::string("missing field '") + key + "'");
  }
  if (object.size() != keys.size()) refuse(where, "unexpected keys");
}

std::string readString(const Json& object, const char* key, const std::string& where) {
  const Json& value = object.at(key);
  if (!value.is_string()) refuse(where, std::string("field '") + key + "' must be a string");
  return value.get<std::string>();
}

std::optional<std::string> readNullableString(const Json& object, const char* key, const std::string& where) {
  if (object.at(key).is_null()) return std::nullopt;
  return readString(object, key, where);
}

int32_t readPort(const Json& object, const std::string& where) {
  const Json& value = object.at("port");
  if (!value.is_number_integer()) refuse(where, "field 'port' must be an integer");
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) refuse(where, "field 'port' is out of range");
  } else {
    const auto number = value.get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
      refuse(where, "field 'port' is out of range");
    }
  }
  return static_cast<int32_t>(value.get<int64_t>());
}

DaemonListenOn readListenOn(const Json& value, const std::string& where) {
  if (!value.is_object()) refuse(where, "expected an object");
  if (!value.contains("type")) refuse(where, "missing tag 'type'");
  if (!value.at("type").is_string()) refuse(where, "tag 'type' must be a string");
  const std::string type = value.at("type").get<std::string>();
  if (type == "tcp" || type == "udp") {
    requireExactKeys(value, where, {"type", "address", "port"});
    const std::string address = readString(value, "address", where);
    const int32_t port = readPort(value, where);
    if (type == "tcp") return listen_on::Tcp{address, port};
    return listen_on::Udp{address, port};
  }
  if (type == "uds") {
    requireExactKeys(value, where, {"type", "path"});
    return listen_on::Uds{readString(value, "path", where)};
  }
  refuse(where, "unknown tag value");
}

Json parseStrict(const std::string& payload) {
  try {
    return Json::parse(payload);
  } catch (const Json::exception&) {
    // The parser's message quotes the input; it is replaced by one that does not.
    throw IllegalArgumentException("The payload is not well-formed JSON");
  }
}

DaemonConnectionDetails readCurrent(const std::string& payload) {
  const Json root = parseStrict(payload);
  const std::string where = "DaemonConnectionDetails";
  requireExactKeys(root, where, {"rpcListenOn", "restListenOn", "authToken"});
  if (root.at("rpcListenOn").is_null()) refuse(where, "field 'rpcListenOn' must not be null");
  DaemonConnectionDetails details{readListenOn(root.at("rpcListenOn"), where + ".rpcListenOn"), std::nullopt,
                                  readNullableString(root, "authToken", where)};
  if (!root.at("restListenOn").is_null()) details.restListenOn = readListenOn(root.at("restListenOn"), where + ".restListenOn");
  return details;
}

LegacyDaemonConnectionDetails readLegacy(const std::string& payload) {
  const Json root = parseStrict(payload);
  const std::string where = "LegacyDaemonConnectionDetails";
  requireExactKeys(root, where, {"listenOn", "authToken"});
  if (root.at("listenOn").is_null()) refuse(where, "field 'listenOn' must not be null");
  return LegacyDaemonConnectionDetails{readListenOn(root.at("listenOn"), where + ".listenOn"), readNullableString(root, "authToken", where)};
}

Json listenOnJson(const DaemonListenOn& listenOn) {
  Json out;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, listen_on::Uds>) {
          out["type"] = "uds";
          out["path"] = value.path;
        } else {
          out["type"] = std::is_same_v<T, listen_on::Tcp> ? "tcp" : "udp";
          out["address"] = value.address;
          out["port"] = value.port;
        }
      },
      listenOn);
  return out;
}

std::string tokenText(const std::optional<std::string>& token) { return token ? "<hidden>" : "null"; }

}  // namespace

const std::shared_ptr<app::logger::TaggedLogger>& deployerLogger() {
  static const auto logger = app::logger::taggedLogger("DaemonAgentDeployer");
  return logger;
}

std::string getPresentableAddress(const DaemonListenOn& listenOn) {
  if (const auto* tcp = std::get_if<listen_on::Tcp>(&listenOn)) return "tcp://" + tcp->address + ":" + std::to_string(tcp->port);
  if (const auto* udp = std::get_if<listen_on::Udp>(&listenOn)) return "udp://" + udp->address + ":" + std::to_string(udp->port);
  return "uds://" + std::get<listen_on::Uds>(listenOn).path;
}

std::string toString(const DaemonListenOn& listenOn) {
  if (const auto* tcp = std::get_if<listen_on::Tcp>(&listenOn)) {
    return "Tcp(address=" + tcp->address + ", port=" + std::to_string(tcp->port) + ")";
  }
  if (const auto* udp = std::get_if<listen_on::Udp>(&listenOn)) {
    return "Udp(address=" + udp->address + ", port=" + std::to_string(udp->port) + ")";
  }
  return "Uds(path=" + std::get<listen_on::Uds>(listenOn).path + ")";
}

std::string toString(const DaemonConnectionDetails& details) {
  return "DaemonConnectionDetails(rpcListenOn=" + toString(details.rpcListenOn) +
         ", restListenOn=" + (details.restListenOn ? toString(*details.restListenOn) : "null") +
         ", authToken=" + tokenText(details.authToken) + ")";
}

std::string toString(const LegacyDaemonConnectionDetails& details) {
  return "LegacyDaemonConnectionDetails(listenOn=" + toString(details.listenOn) + ", authToken=" + tokenText(details.authToken) + ")";
}

std::string toJson(const DaemonConnectionDetails& details) {
  Json out;
  out["rpcListenOn"] = listenOnJson(details.rpcListenOn);
  out["restListenOn"] = details.restListenOn ? listenOnJson(*details.restListenOn) : Json(nullptr);
  out["authToken"] = details.authToken ? Json(*details.authToken) : Json(nullptr);
  return out.dump();
}

std::optional<DaemonConnectionDetails> SharedDeployUtil::decodeDeployResult(const std::string& line) {
  std::optional<std::string> payload;
  try {
    payload = app::daemon::ssh::deploy::SshDeployLineProtocol::extractJsonPayload(line, kResultPrefix, hideAuthToken);
  } catch (const nlohmann::json::exception&) {
    // The reader's message quotes the payload, so only the masked line is logged.
    app::logger::Companion::instance()->debug("Tried to parse line: " + hideAuthToken(line) + ". It's not a well-formed JSON");
    return std::nullopt;
  }
  if (!payload) return std::nullopt;
  if (auto details = decodeConnectionDetails(*payload)) return details;
  return decodeLegacyConnectionDetails(*payload);
}

std::optional<DaemonConnectionDetails> SharedDeployUtil::decodeConnectionDetails(const std::string& payload) {
  try {
    auto details = readCurrent(payload);
    if (!details.restListenOn) throw IllegalStateException("Rest Listen On should be not null");
    return details;
  } catch (const quill::util::Error&) {
    app::logger::Companion::instance()->warn("Failed to decode connection details", std::current_exception());
    return std::nullopt;
  }
}

std::optional<DaemonConnectionDetails> SharedDeployUtil::decodeLegacyConnectionDetails(const std::string& payload) {
  try {
    auto legacy = readLegacy(payload);
    app::logger::Companion::instance()->warn("Legacy connection to the agent. Connection: " + toString(legacy.listenOn));
    return DaemonConnectionDetails{legacy.listenOn, std::nullopt, legacy.authToken};
  } catch (const quill::util::Error&) {
    app::logger::Companion::instance()->warn("Failed to decode legacy connection details", std::current_exception());
    return std::nullopt;
  }
}

std::string SharedDeployUtil::hideAuthToken(const std::string& line) {
  // Through a pseudo-terminal the marker comes behind escape sequences, or after other output.
  const std::string text = app::daemon::ssh::deploy::SshDeployLineProtocol::stripEscapeSequences(line);
  if (text.find(kResultPrefix) != std::string::npos) return std::string(kResultPrefix) + "<hidden>";
  return line;
}

const std::shared_ptr<DaemonAgentDeploymentLoggingCallbacks>& DaemonAgentDeploymentLoggingCallbacks::instance() {
  static const auto callbacks = std::make_shared<DaemonAgentDeploymentLoggingCallbacks>();
  return callbacks;
}

std::string DaemonAgentDeploymentLoggingCallbacks::getLogMessagePrefix(const std::string& environmentId, const std::string& name) {
  const size_t dot = name.rfind('.');
  return environmentId + " " + (dot == std::string::npos ? name : name.substr(dot + 1)) + " REMOTE-LOG: ";
}

bool DaemonAgentDeploymentLoggingCallbacks::tryLogFromStructuredLoggingOutput(const std::string& line, const std::string& environmentId) {
  deployerLogger()->info(environmentId + ": " + line);
  return true;
}

std::optional<DaemonConnectionDetails> AgentDeploymentOutputCallbacks::tryParseResult(const std::string& line) {
  auto details = SharedDeployUtil::decodeDeployResult(line);
  if (details) {
    logger_->info("Agent listens on rpc: " + getPresentableAddress(details->rpcListenOn) + ", rest: " +
                  (details->restListenOn ? getPresentableAddress(*details->restListenOn) : "unavailable/legacy") +
                  " -> exiting deploy process");
    return details;
  }
  logger_->debug([&] { return "Tried to parse line: " + SharedDeployUtil::hideAuthToken(line) + ". It's not a result"; });
  return std::nullopt;
}

quill::runtime::Task<void> AgentDeploymentOutputCallbacks::handleCustomStdoutLine(std::string line) {
  if (!line.empty() && line.front() == '{') {
    DaemonAgentDeploymentLoggingCallbacks::instance()->tryLogFromStructuredLoggingOutput(line, environmentId_);
  }
  co_return;
}

}  // namespace app::daemon::agent::deploy
