#include "daemon/endpoints/remdev/ws_streams.h"

#include "daemon/endpoints/remdev/ws_conversions.h"
#include "daemon/endpoints/ssh/connection_registry.h"

namespace app::daemon::endpoints::remDev::server {

namespace {

namespace rt = quill::runtime;

// Sends convert(value) for each value of `source`, skipping a message equal to the previous one.
template <class T, class M, class Convert>
rt::Task<void> sendDistinct(rt::Flow<T> source, rt::Channel<M> outgoing, Convert convert) {
  std::optional<M> last;
  co_await source.Collect([&](T value) -> rt::Task<void> {
    M message = convert(value);
    if (last && *last == message) co_return;
    last = message;
    co_await outgoing.Send(std::move(message));
  });
}

}  // namespace

rt::Task<void> RemDevStreamFuncs::sendAgentDeploymentEvents(rt::Flow<std::optional<AgentDeploymentStage>> stages,
                                                            rt::Channel<ws::AgentDeploymentEvent> outgoing) {
  co_await sendDistinct(std::move(stages), std::move(outgoing), [](const std::optional<AgentDeploymentStage>& stage) {
    return DaemonRemDevWsApiServerImplFuncs::toDeploymentEvent(stage);
  });
}

rt::Task<void> RemDevStreamFuncs::sendDeploymentEvents(rt::Flow<deploy::status::BackendDeploymentState> states,
                                                       rt::Channel<ws::BackendDeploymentEvent> outgoing) {
  co_await sendDistinct(std::move(states), std::move(outgoing), [](const deploy::status::BackendDeploymentState& state) {
    return deploy::status::ConversionsFuncs::toWire(state);
  });
}

rt::Task<void> RemDevStreamFuncs::sendOpenProjects(rt::Flow<OpenProjects> projects,
                                                   rt::Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing) {
  co_await sendDistinct(std::move(projects), std::move(outgoing), [](const OpenProjects& value) { return toWire(value); });
}

std::vector<ws::EnvironmentOpenProjects> RemDevStreamFuncs::toWire(const OpenProjects& projects) {
  std::vector<ws::EnvironmentOpenProjects> out;
  out.reserve(projects.size());
  for (const auto& [environmentId, paths] : projects) out.push_back(ws::EnvironmentOpenProjects{environmentId, paths});
  return out;
}

ws::daemon_to_client::HostEnvironmentInfo RemDevStreamFuncs::hostEnvironmentInfo(const app::daemon::openssh::ConnectionInfo& connection) {
  return {DaemonRemDevWsApiServerImplFuncs::presentableName(connection), DaemonRemDevWsApiServerImplFuncs::toEnvironmentInfo(connection)};
}

ws::daemon_to_client::HostEnvironmentInfo RemDevStreamFuncs::getHostEnvironmentInfo(const ssh::SshConnectionRegistry& registry,
                                                                                   const std::string& connectionHandle) {
  return hostEnvironmentInfo(registry.get(connectionHandle).connectionInfo);
}

}  // namespace app::daemon::endpoints::remDev::server
