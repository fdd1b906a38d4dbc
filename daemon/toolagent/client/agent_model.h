#pragma once
// What one tool-agent client stands on: where a deployed agent listens and with which token, the
// failures of reaching it, and the request runner through which every agent call goes.

#include "daemon/endpoints/runtime/client/socks_proxy.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/runtime/fwd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::agent::client {

using app::daemon::endpoints::runtime::client::SocksProxy;
using app::daemon::endpoints::runtime::shared::SecretText;

struct AgentEndpoint {
  std::string host;
  int32_t port = 0;
  bool operator==(const AgentEndpoint&) const = default;
};
QUILL_RECORD(AgentEndpoint, host, port)

// The connection details of one deployed agent; the deploying side fills them.
struct AgentConnection {
  AgentEndpoint rest;
  std::optional<AgentEndpoint> rpc;   // an older agent's line RPC
  std::optional<SecretText> authToken;  // the API's bearer token; printed masked
  std::optional<SocksProxy> proxy;    // the loopback SOCKS5 proxy of the SSH connection's forwarding
  std::function<void()> closeSshProcess;  // gives the connection up
};

// Deployment cannot succeed; the transport manager stops retrying.
QUILL_DECLARE_ERROR(FatalDeploymentFailure, quill::util::Error);
// A deployment or start-up attempt failed in a way that another attempt may mend.
QUILL_DECLARE_ERROR(RetryableDeploymentFailure, quill::util::Error);

class AgentClosedException : public quill::util::Error {
 public:
  AgentClosedException() : Error("Agent connection closed") {}
};

// Why a connection failed: the agent dropped it, or deployment cannot succeed (the failure itself).
struct DroppedByAgent {
  bool operator==(const DroppedByAgent&) const = default;
};
inline void QuillText(std::string& out, const DroppedByAgent&) { out += "DroppedByAgent"; }
using AgentFailureReason = std::variant<DroppedByAgent, std::shared_ptr<const FatalDeploymentFailure>>;

class AgentFailure : public quill::util::Error {
 public:
  explicit AgentFailure(AgentFailureReason reason);
  const AgentFailureReason& reason() const { return reason_; }

 private:
  AgentFailureReason reason_;
};

// Deploys (or, forcefully, redeploys over a running one) the agent of one SSH connection and hands
// back its connection details. Fails with FatalDeploymentFailure when retrying cannot help, with
// RetryableDeploymentFailure when it can, or with any other failure.
class AgentDeployer {
 public:
  virtual ~AgentDeployer() = default;
  virtual quill::runtime::Task<std::shared_ptr<const AgentConnection>> deployAgent(bool forceful) = 0;
};

// Asks an older, RPC-only agent to quit before a forceful redeploy. Never fails the caller except by
// passing on its cancellation; leaves the details open.
class LegacyAgentEvictor {
 public:
  virtual ~LegacyAgentEvictor() = default;
  virtual quill::runtime::Task<void> requestLegacyAgentQuit(const AgentConnection& connection) = 0;
};

// "AgentConnection(rest=..., rpc=..., authToken=****, proxy=...)": the token masked.
std::string toString(const AgentConnection& connection);

struct AgentClientConsts {
  static constexpr std::chrono::seconds minLaunchRetryDelay{1};
  static constexpr std::chrono::seconds maxLaunchRetryDelay{4};
  static constexpr std::chrono::seconds systemConnectionHandshakeTimeout{5};
  static constexpr std::chrono::seconds updateRequestTimeout{5};
  static constexpr std::chrono::seconds pingDelay{10};
  static constexpr int64_t httpClientTimeout = 900000;
  static constexpr std::chrono::seconds idleDelay{60};
  static constexpr int32_t MIN_LAUNCH_RETRY_DELAY_ATTEMPTS = 10;
  static constexpr int32_t MAX_FORCEFUL_DEPLOY_ATTEMPTS = 5;
  static constexpr int32_t MAX_REQUEST_RETRIES = 10;
  static constexpr std::string_view AGENT_SYSTEM_CONNECTION_ENDPOINT = "/system/connection";
};

}  // namespace app::daemon::agent::client
