#pragma once
// Small translations where remote development meets the layers below it: an SSH environment as OpenSSH
// connection settings, and the loopback SOCKS proxy through which a deployed agent is reached.

#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/openssh/model.h"
#include "daemon/toolagent/client/agent_model.h"

#include <cstdint>
#include <optional>
#include <string>

namespace app::daemon::endpoints::remDev::server {

struct RemDevConversionFuncs {
  // The environment's host, user, port and keys, the system configuration and agent, password prompts.
  static app::daemon::openssh::ConnectionInfo toConnectionInfo(const app::environments::SshEnvironmentEntity& environment,
                                                               std::optional<int64_t> connectionTimeoutMillis,
                                                               std::optional<std::string> sshExecutablePath);
  static app::daemon::openssh::ConnectionInfo toConnectionInfo(std::string host, std::optional<std::string> user, std::optional<int32_t> port,
                                                               std::optional<std::vector<std::string>> privateKeyPaths,
                                                               std::optional<int64_t> connectionTimeoutMillis,
                                                               std::optional<std::string> sshExecutablePath);
  // Always 127.0.0.1, where the OpenSSH layer binds its dynamic forwarding; never the IPv6 loopback.
  static app::daemon::agent::client::SocksProxy createLoopbackProxy(int32_t port);
  static std::optional<int32_t> getSocksPort(const std::optional<app::daemon::agent::client::SocksProxy>& proxy);
  static constexpr const char* kLoopbackAddress = "127.0.0.1";
};

}  // namespace app::daemon::endpoints::remDev::server
