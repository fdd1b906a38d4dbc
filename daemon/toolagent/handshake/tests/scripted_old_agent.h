#pragma once
// A stand-in for an old tool agent on a loopback TCP port: for each line the client sends it answers
// with the next scripted line (or closes its side at kCloseAfterRead), then records what else arrives
// until the client closes the connection.

#include "daemon/toolagent/handshake/socket_lines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app::daemon::agent::handshake::fakes {

inline constexpr const char* kCloseAfterRead = "<close>";

class ScriptedOldAgent {
 public:
  // `greeting`: bytes expected before the first line (an authentication token), read and kept.
  explicit ScriptedOldAgent(std::vector<std::string> replies, std::size_t greetingBytes = 0)
      : replies_(std::move(replies)), greetingBytes_(greetingBytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedOldAgent() {
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  // Blocks until `count` lines have arrived.
  void awaitReceived(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return received_.size() >= count; });
  }
  // Closes the client's connection from this side.
  void hangUp() {
    std::lock_guard lock(mutex_);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }
  // Everything the client sent, once it has closed its end.
  const std::vector<std::string>& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  const std::string& greeting() {
    if (thread_.joinable()) thread_.join();
    return greeting_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      connection_ = fd;
    }
    while (greeting_.size() < greetingBytes_) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) break;
      greeting_ += c;
    }
    SocketLineStream client(fd);
    // Forgotten before the stream closes the descriptor, which may then be reused.
    struct Forget {
      ScriptedOldAgent& agent;
      ~Forget() {
        std::lock_guard lock(agent.mutex_);
        agent.connection_ = -1;
      }
    } forget{*this};
    bool closed = false;
    for (const auto& reply : replies_) {
      auto line = client.readLine(1 << 22);
      if (!line) return;
      record(*line);
      if (reply == kCloseAfterRead) {
        ::shutdown(fd, SHUT_WR);
        closed = true;
        break;
      }
      client.write(reply + "\n");
    }
    (void)closed;
    while (auto line = client.readLine(1 << 22)) record(*line);
  }
  void record(const std::string& line) {
    std::lock_guard lock(mutex_);
    received_.push_back(line);
    arrived_.notify_all();
  }

  std::vector<std::string> replies_;
  std::size_t greetingBytes_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;
  std::string greeting_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int connection_ = -1;
};

}  // namespace app::daemon::agent::handshake::fakes
