#include "daemon/toolagent/client/agent_client_factory.h"

namespace app::daemon::agent::client {

namespace rt = quill::runtime;

Task<std::shared_ptr<AgentClient>> AgentClientFactoryFuncs::createAgentClient(std::shared_ptr<app::logger::Logger> logger,
                                                                              std::shared_ptr<AgentDeployer> deployer,
                                                                              handshake::AgentHandshakeVersionNumber expectedAgentVersion,
                                                                              handshake::AgentVersionChecker versionChecker,
                                                                              std::shared_ptr<LegacyAgentEvictor> legacyAgentEvictor,
                                                                              AgentClientTimings timings) {
  const rt::Scope& scope = agentClientScope();
  DefaultAgentTransportFactory transportFactory(app::logger::tag(logger, "TransportFactory"));
  // The system-connection manager tags its own logger "AgentSystemConnectionManager".
  auto systemConnectionManager =
      std::make_shared<impl::AgentSystemConnectionManager>(logger, scope, std::move(expectedAgentVersion), std::move(versionChecker));
  auto transportManager = std::make_shared<DefaultAgentTransportManager>(app::logger::tag(logger, "AgentTransportManager"), std::move(deployer),
                                                                         scope, std::move(transportFactory), std::move(systemConnectionManager),
                                                                         std::move(legacyAgentEvictor), timings.transport);
  auto client = std::make_shared<impl::AgentClientImpl>(app::logger::tag(logger, "AgentClient"), transportManager, timings.idleDelay, scope);
  std::exception_ptr failure;
  try {
    std::function<Task<void>()> initial = [transportManager]() -> Task<void> { co_await transportManager->awaitConnectedTransport(); };
    co_await client->nonClosable<void>("initial connection", initial);
  } catch (...) {
    // Every way out of the first wait, the caller's cancellation included, closes the new client first.
    failure = std::current_exception();
  }
  if (failure) {
    client->close();
    std::rethrow_exception(failure);
  }
  co_return client;
}

}  // namespace app::daemon::agent::client
