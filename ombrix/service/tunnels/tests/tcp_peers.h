#pragma once
// Tests: loopback TCP peers of forwarded connections, on plain threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline int ListenLoopback(int port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 256) != 0)
    throw std::runtime_error("loopback listener");
  return fd;
}

inline int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

inline bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the peer's end of stream.
inline std::string ReceiveAll(int fd) {
  std::string received;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// Echoes every connection until its peer half-closes, then closes it. Remembers the peers' ports.
class EchoServer {
 public:
  EchoServer() : listener_(ListenLoopback()), port_(PortOf(listener_)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
          std::lock_guard lock(mutex_);
          peer_ports_.insert(ntohs(peer.sin_port));
        }
        std::lock_guard lock(mutex_);
        echoes_.emplace_back([fd] {
          char buffer[65536];
          for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !SendAll(fd, std::string(buffer, static_cast<std::size_t>(n)))) break;
          }
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& echo : echoes_) echo.join();
  }
  int port() const { return port_; }
  bool SawPeerPort(int port) {
    std::lock_guard lock(mutex_);
    return peer_ports_.count(port) > 0;
  }

 private:
  int listener_;
  int port_;
  std::mutex mutex_;
  std::set<int> peer_ports_;
  std::vector<std::thread> echoes_;
  std::thread acceptor_;
};

}  // namespace testing_support
