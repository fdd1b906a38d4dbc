#include "daemon/remdev/deploy/agent_uses.h"

#include "daemon/remdev/agentlink/client_provider.h"

namespace app::daemon::endpoints::remDev::server::deploy {

using app::daemon::agent::client::AgentClient;
using quill::runtime::Task;

status::BackendStatusTracker::WithAgentClient AgentUseFuncs::forTracker(std::shared_ptr<DaemonAgentClientProvider> provider) {
  return [provider](std::string handle, std::string name, status::BackendStatusTracker::AgentUse block) -> Task<void> {
    AgentClientOptions options{std::move(name), nullptr, false};
    co_await provider->withClientVoid(std::move(handle), std::move(block), std::move(options));
  };
}

TemporaryBackendArchiveCleaner::WithAgentClient AgentUseFuncs::forCleaner(std::shared_ptr<DaemonAgentClientProvider> provider) {
  return [provider](std::string handle, std::string name, TemporaryBackendArchiveCleaner::AgentBlock block) -> Task<bool> {
    std::function<Task<bool>(std::shared_ptr<AgentClient>)> use = [block](std::shared_ptr<AgentClient> client) -> Task<bool> {
      co_return co_await block(*client);
    };
    AgentClientOptions options{std::move(name), nullptr, false};
    co_return co_await provider->withClient<bool>(std::move(handle), use, std::move(options));
  };
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
