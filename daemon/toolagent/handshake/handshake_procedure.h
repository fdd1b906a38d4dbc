#pragma once
// The client side of the legacy handshake: learn whether an old agent fits and, when it does not, ask
// it to update itself or to quit so that the daemon can deploy its own build in its place.

#include "daemon/toolagent/handshake/handshake_lines.h"
#include "daemon/toolagent/handshake/version_rules.h"

#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::agent::handshake {

// Whether to go on while the agent serves another client already; may block (a person's answer).
class AgentHandshakeClientDecisions {
 public:
  virtual ~AgentHandshakeClientDecisions() = default;
  virtual bool confirmConcurrentConnection(const std::string& identity) = 0;
};

// Yes to every question: the daemon's own forceful redeploy.
class AcceptRedeployDecisions final : public AgentHandshakeClientDecisions {
 public:
  bool confirmConcurrentConnection(const std::string&) override { return true; }
};

namespace result {
struct ClientFailure {
  AgentHandshakeVersionNumber localVersion;
  AgentHandshakeVersionNumber remoteVersion;
  bool redeploy = false;  // true: the agent was told to quit; false: the exchange was aborted
  bool operator==(const ClientFailure&) const = default;
};
QUILL_RECORD(ClientFailure, localVersion, remoteVersion, redeploy)

struct Error {
  std::string errorMessage;
  bool operator==(const Error&) const = default;
};
QUILL_RECORD(Error, errorMessage)

TOOLAGENT_BARE_NAME_RECORD(ServerWillUpdate, "")
TOOLAGENT_BARE_NAME_RECORD(UserCancelled, "")

struct Compatible {
  AgentHandshakeVersionNumber localVersion;
  AgentHandshakeVersionNumber remoteVersion;
  bool operator==(const Compatible&) const = default;
};
QUILL_RECORD(Compatible, localVersion, remoteVersion)
}  // namespace result

using AgentHandshakeResult = std::variant<result::ClientFailure, result::Error, result::ServerWillUpdate, result::UserCancelled>;

namespace result {
struct Completed {
  AgentHandshakeResult result;
  bool operator==(const Completed&) const = default;
};
QUILL_RECORD(Completed, result)
}  // namespace result

using AgentHandshakeProbeResult = std::variant<result::Compatible, result::Completed>;

class AgentHandshakeProcedure {
 public:
  AgentHandshakeProcedure(AgentHandshakeVersionProvider versionProvider, AgentVersionChecker versionChecker)
      : versionProvider_(std::move(versionProvider)), versionChecker_(std::move(versionChecker)) {}

  // Blocking. Handshake failures become a Completed Error after an abort was sent; failures of the
  // streams and of `decisions` pass through.
  AgentHandshakeProbeResult clientRedeployProbe(HandshakeLineReader& reader, HandshakeLineWriter& writer,
                                                AgentHandshakeClientDecisions& decisions, bool allowRedeploy);

  AgentHandshakeProbeResult clientRedeployProbeImpl(HandshakeLineReader& reader, HandshakeLineWriter& writer,
                                                    AgentHandshakeClientDecisions& decisions, bool allowRedeploy);
  ServerHello sendClientHelloAndReadServerHello(HandshakeLineReader& reader, HandshakeLineWriter& writer);
  bool checkVersion(const AgentHandshakeVersionNumber& remoteVersion) const;
  AgentHandshakeResult handleIncompatibleServer(HandshakeLineReader& reader, HandshakeLineWriter& writer,
                                                AgentHandshakeClientDecisions& decisions, bool allowRedeploy, const ServerHello& hello);
  const UpdateYourself& getUpdateMessage();

  const AgentHandshakeVersionProvider& versionProvider() const { return versionProvider_; }

 private:
  AgentHandshakeVersionProvider versionProvider_;
  AgentVersionChecker versionChecker_;
  std::once_flag updateMessageOnce_;
  std::optional<UpdateYourself> updateMessage_;
};

}  // namespace app::daemon::agent::handshake
