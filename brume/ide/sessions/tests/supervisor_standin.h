#pragma once
// A stand-in for a brume-session supervisor: it listens on <dir>/<id>.sock, holds <dir>/<id>.lock
// and writes the frames it is given to every connection, then reacts to Stop as told. It runs in
// a thread of the test or in a forked child (then it is its own process, as a supervisor is).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brume/session/session_dir.h"

namespace brume::sessions::testing {

inline std::string frame(uint8_t kind, const std::string& payload) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(kind);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out[1] = static_cast<char>(n >> 24), out[2] = static_cast<char>(n >> 16), out[3] = static_cast<char>(n >> 8),
  out[4] = static_cast<char>(n);
  return out + payload;
}

inline std::string info_json(const std::string& id, const std::string& child_pid, uint64_t created_at_ms = 1) {
  return R"({"id":")" + id + R"(","protocol_version":1,"cmd":["agent"],"cwd":"/w","created_at_ms":)" +
         std::to_string(created_at_ms) + R"(,"child_pid":)" + child_pid + R"(,"owner":null,"hooks":false})";
}

struct StandIn {
  enum class OnStop { Close, Ignore };
  StandIn(std::string d, std::string i, std::string g, OnStop stop = OnStop::Close)
      : dir(std::move(d)), id(std::move(i)), greeting(std::move(g)), on_stop(stop) {}
  std::string dir, id;
  std::string greeting;  // the bytes written on every connection
  OnStop on_stop = OnStop::Close;
  bool close_after_greeting = false;
  std::string first_greeting;  // written to the first connection in place of `greeting`, when set
  int first_count = 1;         // how many connections, from the first, get `first_greeting`
  // When set: the first connection's accept is told by a byte on `accepted_signal`, and its
  // greeting waits for a byte on `release_wait`.
  int accepted_signal = -1, release_wait = -1;
  int listener = -1;
  brume::session::LockFile lock;

  void bind() {
    const std::string path = brume::session::session_socket_path(dir, id);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    auto file = brume::session::open_session_lock_file(dir, id);
    ASSERT_TRUE(file);
    lock = std::move(file.value());
    ASSERT_EQ(brume::session::try_lock_file(lock).value(), brume::session::LockAttempt::Taken);
  }

  // Serves `connections` connections, then returns.
  void serve(int connections) {
    for (int i = 0; i < connections; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      if (close_after_greeting) {
        ::close(c);
        continue;
      }
      char buffer[64];
      for (;;) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (buffer[0] == 9 && on_stop == OnStop::Close) break;
      }
      ::close(c);
    }
  }

  // As a supervisor does: every connection on its own (one poll loop, no threads: the process is a
  // fork of a threaded test), and a Stop ends the whole process.
  void serve_each_apart(int connections) {
    std::vector<int> open;
    int accepted = 0;
    while (accepted < connections || !open.empty()) {
      std::vector<pollfd> fds;
      if (accepted < connections) fds.push_back({listener, POLLIN, 0});
      for (int c : open) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd == listener) {
          const int c = ::accept(listener, nullptr, nullptr);
          if (c < 0) continue;
          const std::string& bytes = accepted < first_count && !first_greeting.empty() ? first_greeting : greeting;
          if (accepted == 0 && accepted_signal >= 0) {
            char byte = 'a';
            [[maybe_unused]] auto told = ::write(accepted_signal, &byte, 1);
            [[maybe_unused]] auto released = ::read(release_wait, &byte, 1);
          }
          ++accepted;
          ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          open.push_back(c);
          continue;
        }
        char buffer[64];
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
        if (n > 0 && buffer[0] == 9 && on_stop == OnStop::Close) ::_exit(0);
        if (n <= 0) {
          ::close(p.fd);
          std::erase(open, p.fd);
        }
      }
    }
  }

  // A forked supervisor process that binds the socket itself (the socket names the process that
  // listens); ends when it has served `connections` or is killed.
  pid_t fork_serving(int connections) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      bind();
      ::write(ready[1], "r", 1);
      serve_each_apart(connections);
      ::_exit(0);
    }
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
  }
};

}  // namespace brume::sessions::testing
