#pragma once
// Where a deployed tool agent listens and the token it expects, read from the agent's "~RESULT: " line in
// its current form or in the older form {listenOn, authToken}. The payload is read strictly: every key
// present, none unknown, nulls only where allowed. The token never appears in a text form or a log.

#include "applib/logger/logger.h"
#include "daemon/sshdeploy/deploy_session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::agent::deploy {

namespace listen_on {
struct Tcp {
  std::string address;
  int32_t port = 0;
  bool operator==(const Tcp&) const = default;
};
struct Udp {
  std::string address;
  int32_t port = 0;
  bool operator==(const Udp&) const = default;
};
struct Uds {
  std::string path;
  bool operator==(const Uds&) const = default;
};
}  // namespace listen_on

using DaemonListenOn = std::variant<listen_on::Tcp, listen_on::Udp, listen_on::Uds>;

// "tcp://host:port", "udp://host:port", "uds://" + path; nothing escaped, no brackets for IPv6.
std::string getPresentableAddress(const DaemonListenOn& listenOn);
// "Tcp(address=..., port=...)", "Udp(...)", "Uds(path=...)".
std::string toString(const DaemonListenOn& listenOn);

struct DaemonConnectionDetails {
  DaemonListenOn rpcListenOn;
  std::optional<DaemonListenOn> restListenOn;
  std::optional<std::string> authToken;
  bool operator==(const DaemonConnectionDetails&) const = default;
};
// The token shows as "<hidden>" (or null when there is none).
std::string toString(const DaemonConnectionDetails& details);
// The JSON form, keys in field order, absent values as null.
std::string toJson(const DaemonConnectionDetails& details);

struct LegacyDaemonConnectionDetails {
  DaemonListenOn listenOn;
  std::optional<std::string> authToken;
  bool operator==(const LegacyDaemonConnectionDetails&) const = default;
};
std::string toString(const LegacyDaemonConnectionDetails& details);

// Reading and masking of the result line.
struct SharedDeployUtil {
  static constexpr const char* kResultPrefix = "~RESULT: ";
  static std::optional<DaemonConnectionDetails> decodeDeployResult(const std::string& line);
  static std::optional<DaemonConnectionDetails> decodeConnectionDetails(const std::string& payload);
  static std::optional<DaemonConnectionDetails> decodeLegacyConnectionDetails(const std::string& payload);
  // A line that holds "~RESULT: " once its terminal escape sequences are taken out becomes
  // "~RESULT: <hidden>"; any other stays as it is.
  static std::string hideAuthToken(const std::string& line);
};

using app::daemon::ssh::deploy::SshDeployLoggingCallbacks;

// The structured-log forwarder and the prefix of the script's error lines; one shared instance.
class DaemonAgentDeploymentLoggingCallbacks final : public SshDeployLoggingCallbacks {
 public:
  static const std::shared_ptr<DaemonAgentDeploymentLoggingCallbacks>& instance();
  // environmentId + " " + the part of `name` after its last "." + " REMOTE-LOG: ".
  std::string getLogMessagePrefix(const std::string& environmentId, const std::string& name) override;
  std::string maskLogLine(const std::string& line) override { return SharedDeployUtil::hideAuthToken(line); }
  // Logs environmentId + ": " + line at info on the deployer's logger; always true.
  bool tryLogFromStructuredLoggingOutput(const std::string& line, const std::string& environmentId);
};

// The output callbacks of one tool-agent deploy session.
class AgentDeploymentOutputCallbacks : public app::daemon::ssh::deploy::SshDeployOutputCallbacks<DaemonConnectionDetails> {
 public:
  AgentDeploymentOutputCallbacks(std::string environmentId, std::shared_ptr<app::logger::Logger> logger)
      : environmentId_(std::move(environmentId)), logger_(std::move(logger)) {}
  std::optional<DaemonConnectionDetails> tryParseResult(const std::string& line) override;
  quill::runtime::Task<void> handleCustomStdoutLine(std::string line) override;

 private:
  std::string environmentId_;
  std::shared_ptr<app::logger::Logger> logger_;
};

// The logger of the deployer and its helpers: the global logger tagged "DaemonAgentDeployer".
const std::shared_ptr<app::logger::TaggedLogger>& deployerLogger();

}  // namespace app::daemon::agent::deploy
