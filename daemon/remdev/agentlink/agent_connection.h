#pragma once
// The connection to a tool agent deployed by remote development: the agent's endpoints, its token and
// the loopback SOCKS proxy of the SSH process that keeps the agent reachable, together with that
// process. The process travels inside the client's connection record as its closing action, so any
// holder of the record can find it again.

#include "daemon/openssh/ssh_error.h"
#include "daemon/toolagent/client/agent_model.h"

#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::remDev::server {

using app::daemon::agent::client::AgentConnection;
using app::daemon::agent::client::AgentEndpoint;
using app::daemon::agent::client::SecretText;
using app::daemon::agent::client::SocksProxy;

// Closes the SSH process of a connection, without force.
struct SshProcessCloser {
  std::shared_ptr<app::ssh::SshProcess> process;
  void operator()() const {
    if (process) process->close(false);
  }
};

struct DaemonAgentConnection {
  AgentEndpoint rest;
  std::optional<AgentEndpoint> rpc;
  std::optional<std::string> authToken;
  std::optional<SocksProxy> proxy;
  std::shared_ptr<app::ssh::SshProcess> sshProcess;

  // The client's connection record; its closing action closes the SSH process.
  std::shared_ptr<const AgentConnection> toAgentConnection() const;
  // The record's parts with the SSH process that its closing action holds (none for another record).
  static DaemonAgentConnection fromAgentConnection(const AgentConnection& connection);
};

// "DaemonAgentConnection(rest=..., rpc=..., authToken=****, proxy=..., sshProcess=<id>)"; never the token.
std::string toString(const DaemonAgentConnection& connection);

}  // namespace app::daemon::endpoints::remDev::server
