#pragma once
// The way a deployed agent is reached: an `ssh -D` SOCKS5 forwarding through the loopback sshd. Ready
// when the constructor returns (ssh has said that its forwarding listens).

#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace socks_tunnel {

namespace testing = app::daemon::openssh::testing;

class SocksTunnel {
 public:
  SocksTunnel() {
    const auto config = sshd_.writeClientConfig("tunnel", {sshd_.knownHostsLine()},
                                                {"IdentityFile " + sshd_.authorizedKey().privateKey.string(), "ExitOnForwardFailure yes"});
    port_ = testing::freeLoopbackPort();
    const std::string listening = "Local forwarding listening on 127.0.0.1 port " + std::to_string(port_);
    ssh_ = std::make_unique<testing::Peer>(std::vector<std::string>{"ssh", "-v", "-N", "-F", config.string(), "-p", std::to_string(sshd_.port()),
                                                                    "-D", "127.0.0.1:" + std::to_string(port_), "127.0.0.1"},
                                           listening, false);
    if (ssh_->output().find(listening) == std::string::npos) throw std::runtime_error("ssh -D did not start: " + ssh_->output());
  }
  app::daemon::endpoints::runtime::client::SocksProxy proxy() const { return {"127.0.0.1", static_cast<uint16_t>(port_)}; }

 private:
  testing::LoopbackSshd sshd_;
  int port_ = 0;
  std::unique_ptr<testing::Peer> ssh_;
};

}  // namespace socks_tunnel
