#include "daemon/remdev/agentlink/conversions.h"

namespace app::daemon::endpoints::remDev::server {

app::daemon::openssh::ConnectionInfo RemDevConversionFuncs::toConnectionInfo(const app::environments::SshEnvironmentEntity& environment,
                                                                             std::optional<int64_t> connectionTimeoutMillis,
                                                                             std::optional<std::string> sshExecutablePath) {
  return toConnectionInfo(environment.host(), environment.user(), environment.port(), environment.privateKeyPaths(), connectionTimeoutMillis,
                          std::move(sshExecutablePath));
}

app::daemon::openssh::ConnectionInfo RemDevConversionFuncs::toConnectionInfo(std::string host, std::optional<std::string> user,
                                                                             std::optional<int32_t> port,
                                                                             std::optional<std::vector<std::string>> privateKeyPaths,
                                                                             std::optional<int64_t> connectionTimeoutMillis,
                                                                             std::optional<std::string> sshExecutablePath) {
  app::daemon::openssh::ConnectionInfo info;
  info.host = std::move(host);
  info.userName = std::move(user);
  info.port = port;
  info.privateKeyPaths = std::move(privateKeyPaths);
  info.shouldUseSystemConfiguration = true;
  info.shouldUseSystemSshAgent = true;
  info.shouldAskForPassword = true;
  info.sshExecutablePath = std::move(sshExecutablePath);
  info.connectionTimeoutMillis = connectionTimeoutMillis;
  return info;
}

app::daemon::agent::client::SocksProxy RemDevConversionFuncs::createLoopbackProxy(int32_t port) {
  return app::daemon::agent::client::SocksProxy{kLoopbackAddress, static_cast<uint16_t>(port)};
}

std::optional<int32_t> RemDevConversionFuncs::getSocksPort(const std::optional<app::daemon::agent::client::SocksProxy>& proxy) {
  if (!proxy) return std::nullopt;
  return static_cast<int32_t>(proxy->port);
}

}  // namespace app::daemon::endpoints::remDev::server
