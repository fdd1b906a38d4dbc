#pragma once
// The way a deployed agent is reached: an `ssh -D` SOCKS5 forwarding through the loopback sshd. Ready
// when the constructor returns (ssh has said that its forwarding listens).

#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace socks_tunnel {

namespace testing = app::daemon::openssh::testing;

class SocksTunnel {
 public:
  SocksTunnel() {
    const auto config = sshd_.writeClientConfig("tunnel", {sshd_.knownHostsLine()},
                                                {"IdentityFile " + sshd_.authorizedKey().privateKey.string(), "ExitOnForwardFailure yes"});
    testing::onFreeLoopbackPort([&](int port) {
      port_ = port;
      const std::string listening = "Local forwarding listening on 127.0.0.1 port " + std::to_string(port_);
      ssh_ = std::make_unique<testing::Peer>(std::vector<std::string>{"ssh", "-v", "-N", "-F", config.string(), "-p", std::to_string(sshd_.port()),
                                                                      "-D", "127.0.0.1:" + std::to_string(port_), "127.0.0.1"},
                                             listening, false);
      if (ssh_->output().find(listening) == std::string::npos) throw std::runtime_error("ssh -D did not start: " + ssh_->output());
      probe();
    });
  }
  // One SOCKS5 greeting through the forwarding: it answers "no authentication". ssh reports its
  // listener a moment before the listener takes connections, so a refusal is tried again until the
  // listener answers (bounded, for an ssh that never does).
  void probe() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == ECONNREFUSED && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
          continue;
        }
        throw std::runtime_error("ssh -D refused the probe: " + std::string(std::strerror(error)) + ": " + ssh_->output());
      }
      char answer[2] = {};
      const ssize_t sent = ::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
      const ssize_t got = sent == 3 ? ::recv(fd, answer, 2, MSG_WAITALL) : -1;
      const int error = errno;
      ::close(fd);
      if (got != 2 || answer[0] != 5 || answer[1] != 0) {
        throw std::runtime_error("ssh -D gave no SOCKS5 answer (sent " + std::to_string(sent) + ", got " + std::to_string(got) + ", " +
                                 std::strerror(error) + "): " + ssh_->output());
      }
      return;
    }
  }
  app::daemon::endpoints::runtime::client::SocksProxy proxy() const { return {"127.0.0.1", static_cast<uint16_t>(port_)}; }
  std::string output() const { return ssh_->output(); }

 private:
  testing::LoopbackSshd sshd_;
  int port_ = 0;
  std::unique_ptr<testing::Peer> ssh_;
};

}  // namespace socks_tunnel
