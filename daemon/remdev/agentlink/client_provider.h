#pragma once
// One shared tool-agent client per SSH connection handle. The first caller for a handle makes the
// client, which deploys (or reuses) the pinned agent build over that connection; every caller that comes
// meanwhile or later gets the same client, until it closes. The deployment's progress per handle is a
// stream of stages, and every new client runs the connection activities once.

#include "applib/logger/logger.h"
#include "daemon/openssh/model.h"
#include "daemon/remdev/agentlink/connection_activity.h"
#include "daemon/remdev/agentlink/deploy_run.h"
#include "daemon/remdev/agentlink/failure_type.h"
#include "kernel/runtime/flow.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/task.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
class WebSocketPromptHandlerRegistry;
}  // namespace app::daemon::endpoints::ssh
namespace app::daemon::openssh::impl {
class SshConnectionService;
}
namespace app::daemon::agent::client {
struct AgentConnection;
class AgentDeployer;
class LegacyAgentEvictor;
}  // namespace app::daemon::agent::client

namespace app::daemon::endpoints::remDev::server {

using app::daemon::agent::client::AgentConnection;

struct AgentClientOptions {
  std::optional<std::string> name;                          // labels the usage in the client's debug log
  std::shared_ptr<const AgentConnection> existingConnection;  // a running agent's connection, used first
  bool failFast = false;                                    // a failing deploy script on the first call is fatal
};

// What a client is made with; the production maker is the tool agent's client factory.
struct AgentClientMakerArgs {
  std::shared_ptr<app::logger::Logger> logger;  // tagged "AgentClient"
  std::shared_ptr<app::daemon::agent::client::AgentDeployer> deployer;
  bool snapshotAllowed = false;
  std::shared_ptr<app::daemon::agent::client::LegacyAgentEvictor> legacyEvictor;
};
using AgentClientMaker = std::function<quill::runtime::Task<std::shared_ptr<AgentClient>>(AgentClientMakerArgs args)>;

// Where the provider's clients come from; tests replace the deploy run and the client maker.
struct AgentClientProviderSeams {
  // The deploy run of one client, for its connection settings and prompt bridge.
  std::function<AgentDeployRun(const app::daemon::openssh::ConnectionInfo&, std::shared_ptr<app::daemon::openssh::SshPromptHandler>)> deployRun;
  AgentClientMaker makeClient;
  std::shared_ptr<app::logger::Logger> logger;  // tagged "DaemonAgentClientProvider" when absent
};

class DaemonAgentClientProvider {
 public:
  static constexpr const char* kAgentBuild = "3.11.0.89454";
  static constexpr const char* kHandshakeDate = "20231108";

  DaemonAgentClientProvider(quill::runtime::Scope taskScope,
                            std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService,
                            std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                            std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> connectionRegistry,
                            std::vector<std::shared_ptr<AgentConnectionActivity>> activities, AgentClientProviderSeams seams = {});
  ~DaemonAgentClientProvider();

  // Runs `block` with the handle's client while the client counts it as a user (no idle close).
  template <class T>
  quill::runtime::Task<T> withClient(std::string connectionHandle, std::function<quill::runtime::Task<T>(std::shared_ptr<AgentClient>)> block,
                                     AgentClientOptions options = {}) {
    std::optional<T> result;
    std::function<quill::runtime::Task<void>(std::shared_ptr<AgentClient>)> run =
        [&result, &block](std::shared_ptr<AgentClient> client) -> quill::runtime::Task<void> {
      T value = co_await block(std::move(client));
      result.emplace(std::move(value));
    };
    co_await withClientVoid(std::move(connectionHandle), run, std::move(options));
    co_return std::move(*result);
  }
  quill::runtime::Task<void> withClientVoid(std::string connectionHandle, std::function<quill::runtime::Task<void>(std::shared_ptr<AgentClient>)> block,
                                            AgentClientOptions options = {});

  // The handle's client, made when needed. Callers outside the provider use withClient.
  quill::runtime::Task<std::shared_ptr<AgentClient>> get(std::string connectionHandle, std::shared_ptr<const AgentConnection> existingConnection = nullptr,
                                                         bool failFast = false);

  // Absent while the handle has no entry, then the entry's stages from absent on. Never fails.
  quill::runtime::Flow<std::optional<AgentDeploymentStage>> deploymentStage(std::string connectionHandle) const;

  // Exactly "true" allows snapshot builds of the agent; read at every creation.
  static bool isSnapshotAllowed();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace app::daemon::endpoints::remDev::server
