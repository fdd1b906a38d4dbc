#pragma once
// A raw-TCP stand-in for the IDE's callback server on 127.0.0.1: records each request and answers
// with the bytes the test gives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brume::session::testing {

class FakeCallbackServer {
 public:
  // Binds the first free port from `first` on.
  explicit FakeCallbackServer(uint16_t first = 21000) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    for (port_ = first; port_ < 32767; ++port_) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    }
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCallbackServer() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  void write_port_file(const std::string& path) const { std::ofstream(path) << port_ << "\n"; }
  // Every later request gets this answer; an empty answer closes the connection unanswered.
  void answer_with(std::string answer) {
    std::lock_guard guard(mutex_);
    answer_ = std::move(answer);
  }
  std::string wait_request(size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() > index; });
    return requests_.size() > index ? requests_[index] : std::string();
  }
  size_t request_count() {
    std::lock_guard guard(mutex_);
    return requests_.size();
  }

 private:
  void serve() {
    for (;;) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request = read_request(client);
      std::string answer;
      {
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
        answer = answer_;
      }
      changed_.notify_all();
      if (!answer.empty()) (void)!::write(client, answer.data(), answer.size());
      close(client);
    }
  }
  static std::string read_request(int client) {
    std::string data;
    char buffer[4096];
    size_t expected = std::string::npos;
    while (data.size() < expected) {
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, size_t(n));
      auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos && expected == std::string::npos) {
        auto at = data.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        expected = head_end + 4 + length;
      }
    }
    return data;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  bool stopping_ = false;
};

}  // namespace brume::session::testing
