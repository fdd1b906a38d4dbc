#pragma once
// The tool agent's streams, one WebSocket per call through the client's request runner: a tool's
// status, a started operation's events, the wait-for-idle states, the projects, the log archive and
// (both ways) the credentials.

#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/records/credential_messages.h"
#include "daemon/toolagent/records/tool_stream_messages.h"

#include <functional>
#include <string>
#include <vector>

namespace app::daemon::agent::endpoints::system::client {

namespace records = app::daemon::toolagent::records;
namespace runtime = app::daemon::endpoints::runtime;
using app::daemon::agent::client::AgentClient;
using quill::runtime::Task;

template <class In>
using StreamHandler = std::function<Task<void>(runtime::shared::Channel<In>)>;

class AgentSystemWsApi {
 public:
  explicit AgentSystemWsApi(AgentClient& client) : client_(&client) {}
  Task<void> getToolStatus(std::string toolId, StreamHandler<records::ToolStatus> handler);
  Task<void> toolOperationStatus(std::string channelId, StreamHandler<records::ToolOperationEvent> handler);
  Task<void> waitForIdle(std::string toolId, StreamHandler<std::vector<records::ToolState>> handler);
  Task<void> projects(StreamHandler<std::vector<records::Project>> handler);
  Task<void> logs(StreamHandler<records::LogArchiveChunk> handler);

 private:
  AgentClient* client_;
};

inline AgentSystemWsApi agentSystemWsApi(AgentClient& client) { return AgentSystemWsApi(client); }

// Percent-encodes `text` as one URL path segment (a slash included).
std::string EncodePathSegment(std::string_view text);

}  // namespace app::daemon::agent::endpoints::system::client

namespace app::daemon::agent::endpoints::authn::client {

namespace ws = app::daemon::agent::endpoints::authn::shared::ws;
using app::daemon::agent::client::AgentClient;
using quill::runtime::Task;

class AgentAuthnWsApi {
 public:
  using Handler = std::function<Task<void>(app::daemon::endpoints::runtime::shared::Channel<ws::TokenRefreshRequest>,
                                           app::daemon::endpoints::runtime::shared::Channel<ws::AgentAuthState>)>;
  explicit AgentAuthnWsApi(AgentClient& client) : client_(&client) {}
  Task<void> credentials(Handler handler);

 private:
  AgentClient* client_;
};

inline AgentAuthnWsApi agentAuthnWsApi(AgentClient& client) { return AgentAuthnWsApi(client); }

}  // namespace app::daemon::agent::endpoints::authn::client
