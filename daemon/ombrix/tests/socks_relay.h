#pragma once
// A local TCP port whose every connection is carried through a SOCKS5 proxy (the SSH connection's
// dynamic forwarding) to one target, so that a client without SOCKS support, gRPC C++, reaches the
// deployed agent by the road an IDE takes. Everything runs on blocking sockets in the relay's own
// threads; the destructor ends the carried connections and joins them.

#include "daemon/endpoints/runtime/client/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app::daemon::ombrix::testing {

class SocksRelay {
 public:
  SocksRelay(int proxyPort, std::string targetHost, int targetPort)
      : proxyPort_(proxyPort), targetHost_(std::move(targetHost)), targetPort_(targetPort) {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 16) != 0) {
      throw std::runtime_error("the relay cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SocksRelay() {
    ::close(stop_[1]);  // every poll below sees the end of the pipe
    acceptor_.join();
    for (auto& carrier : carriers_) carrier.join();
    ::close(listen_);
    ::close(stop_[0]);
  }
  SocksRelay(const SocksRelay&) = delete;
  SocksRelay& operator=(const SocksRelay&) = delete;

  int port() const { return port_; }
  // Connections whose SOCKS5 CONNECT the proxy granted.
  int granted() {
    std::lock_guard lock(mutex_);
    return granted_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static bool readFull(int fd, uint8_t* into, size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(fd, into, size);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool writeFull(int fd, const void* from, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(from);
    while (size > 0) {
      const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void acceptLoop() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listen_, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      carriers_.emplace_back([this, client] { carry(client); });
    }
  }

  // The SOCKS5 exchange with the proxy for the target; the proxy's socket once it is granted, else -1.
  int openThroughProxy() {
    namespace client = app::daemon::endpoints::runtime::client;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(proxyPort_);
    const std::string where = targetHost_ + ":" + std::to_string(targetPort_);
    std::array<uint8_t, 262> reply{};
    try {
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          !writeFull(upstream, client::Socks5Funcs::kGreeting.data(), client::Socks5Funcs::kGreeting.size()) ||
          !readFull(upstream, reply.data(), 2)) {
        throw std::runtime_error("the proxy closed the greeting");
      }
      client::Socks5Funcs::checkMethodAnswer(reply.data(), where);
      const std::string request = client::Socks5Funcs::connectRequest(targetHost_, static_cast<uint16_t>(targetPort_));
      if (!writeFull(upstream, request.data(), request.size()) || !readFull(upstream, reply.data(), 5)) {
        throw std::runtime_error("the proxy closed the CONNECT");
      }
      const size_t rest = client::Socks5Funcs::replyRest(reply.data(), where);
      if (!readFull(upstream, reply.data() + 5, rest)) throw std::runtime_error("the proxy cut its reply");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "SOCKS5 to " << where << " through 127.0.0.1:" << proxyPort_ << ": " << e.what();
      ::close(upstream);
      return -1;
    }
    std::lock_guard lock(mutex_);
    ++granted_;
    return upstream;
  }

  // Copies both ways until one side ends or the relay stops.
  void carry(int client) {
    const int upstream = openThroughProxy();
    std::array<uint8_t, 16384> buffer{};
    while (upstream >= 0) {
      std::array<pollfd, 3> fds{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[2].revents != 0) break;
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t n = ::read(fds[side].fd, buffer.data(), buffer.size());
        open = n > 0 && writeFull(fds[1 - side].fd, buffer.data(), static_cast<size_t>(n));
      }
      if (!open) break;
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  int proxyPort_;
  std::string targetHost_;
  int targetPort_;
  int listen_ = -1;
  int stop_[2]{-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> carriers_;  // touched by the acceptor only, until it has been joined
  std::mutex mutex_;
  int granted_ = 0;
};

}  // namespace app::daemon::ombrix::testing
