#pragma once
// The other end of a program under test that connects to a Unix-domain socket: listens in a temporary
// directory, accepts one client and runs a script on the connection on a thread of its own. Every wait
// is bounded, so the peer stops by itself.

#include "ombrix/entry/lifecycle/random_text.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace ombrix::testing {

class UnixPeer {
 public:
  using Script = std::function<void(int connection)>;

  explicit UnixPeer(Script script)
      : dir_(std::filesystem::temp_directory_path() / ("unix-peer-" + lifecycle::RandomText(10))) {
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "peer.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
      throw std::runtime_error("peer socket");
    }
    thread_ = std::thread([this, script = std::move(script)] {
      if (!WaitReadable(listener_)) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      script(connection);
      ::close(connection);
    });
  }
  ~UnixPeer() {
    Join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;

  const std::string& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Waits until the script has ended.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  static bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
  static bool ReadExactly(int fd, char* data, size_t size) {
    while (size > 0) {
      if (!WaitReadable(fd)) return false;
      const ssize_t n = ::read(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Everything until the client ends its sending direction.
  static std::string ReadToEnd(int fd) {
    std::string data;
    char buffer[4096];
    while (WaitReadable(fd)) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }
  static void Send(int fd, const std::string& data) { (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

 private:
  std::filesystem::path dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace ombrix::testing
