/*
 * Converts between the daemon's view of an agent connection and the client's record, and prints
 * the former by extending the text of the latter.
 */
#include "daemon/remdev/agentlink/agent_connection.h"

namespace app::daemon::endpoints::remDev::server {

std::shared_ptr<const AgentConnection> DaemonAgentConnection::toAgentConnection() const {
  auto connection = std::make_shared<AgentConnection>();
  connection->rest = rest;
  connection->rpc = rpc;
  if (authToken) connection->authToken = SecretText{*authToken};
  connection->proxy = proxy;
  // The closer is set even when sshProcess is null; calling it then does nothing.
  connection->closeSshProcess = SshProcessCloser{sshProcess};
  return connection;
}

DaemonAgentConnection DaemonAgentConnection::fromAgentConnection(const AgentConnection& connection) {
  DaemonAgentConnection out;
  out.rest = connection.rest;
  out.rpc = connection.rpc;
  if (connection.authToken) out.authToken = connection.authToken->value;
  out.proxy = connection.proxy;
  // target gives null unless the stored callable is exactly an SshProcessCloser, so wrapping the
  // closer in another lambda would lose the process here.
  if (const auto* closer = connection.closeSshProcess.target<SshProcessCloser>()) out.sshProcess = closer->process;
  return out;
}

std::string toString(const DaemonAgentConnection& connection) {
  std::string out = app::daemon::agent::client::toString(*connection.toAgentConnection());
  out.pop_back();  // the closing parenthesis
  out += ", sshProcess=";
  out += connection.sshProcess ? connection.sshProcess->getId() : "null";
  return "Daemon" + out + ")";
}

}  // namespace app::daemon::endpoints::remDev::server
