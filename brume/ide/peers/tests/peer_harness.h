/*
 * Runs a peer socket server inside the test process and talks to it as a peer would. What a client
 * writes comes back either as a request in the server's pending queue or as lines the client
 * reads. A test calls open() before it asks for requests or logs, since those helpers dereference
 * server; TearDown closes the server before it deletes the directory. The queue and the logs are
 * shared with the server's side, so they are touched under server->mutex and awaited on
 * event_signal, with a time limit that turns a missing event into a failed test, not a hang.
 */
#pragma once
// A peer socket in a private temporary directory, and a blocking client that plays the peer.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "brume/ide/peers/peer_server.h"
#include "brume/ide/peers/unix_socket.h"

namespace brume::peers::testing {

inline SocketOptions test_options() {
  SocketOptions s;
  // The fixture's own directory starts with brume-ide-peers-, not with this prefix, so closing the
  // server leaves it for TearDown to delete.
  s.directory_prefix = "brume-peer-";
  s.busy_reply = R"({"busy":true})";
  s.no_request_reply = R"({"noRequest":true})";
  s.no_handshake_reply = R"({"noHandshake":true})";
  return s;
}

class PeerClient {
 public:
  explicit PeerClient(const std::string& path) {
    auto s = unix_connect(path, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // ADD_FAILURE records the text and goes on; std::get then throws on the error alternative, so
    // no client without a socket is built.
    if (auto* e = std::get_if<core::IoError>(&s)) ADD_FAILURE() << e->text;
    socket_ = std::get<std::shared_ptr<Socket>>(s);
  }
  int fd() const { return socket_->fd(); }
  void write(const std::string& bytes) const {
    // MSG_NOSIGNAL makes a send to a closed connection fail here instead of ending the test
    // program with SIGPIPE.
    ASSERT_EQ(::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next line without its line feed; "<eof>" when the server closed first.
  std::string line() {
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        // Bytes after the line feed stay for the next call, so two lines from one recv come out
        // one by one.
        buffer_.erase(0, at + 1);
        return out;
      }
      struct pollfd p {fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return "<no answer>";
      char chunk[4096];
      const ssize_t n = ::recv(fd(), chunk, sizeof chunk, 0);
      // A last line cut off by the close is handed out once; the emptied buffer makes the next
      // call report the end.
      if (n <= 0) return buffer_.empty() ? "<eof>" : std::exchange(buffer_, {});
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads until the server ends the connection; gives what came.
  std::string rest() {
    std::string all;
    for (std::string l = line(); l != "<eof>" && l != "<no answer>"; l = line()) all += l + "\n";
    return all;
  }
  // The nonce of the greeting after writing the opener.
  std::string handshake() {
    write("{\"proto\":\"local-peer\",\"v\":2}\n");
    const std::string greeting = line();
    const std::string head = R"({"proto":"local-peer","v":2,"nonce":")";
    EXPECT_EQ(greeting.rfind(head, 0), 0u) << greeting;
    // The head has 37 characters and the closing quote and brace 2, so a greeting of 61 holds a
    // nonce of 22. A line shorter than the head would make substr throw.
    if (greeting.size() < head.size() + 2) return {};
    return greeting.substr(head.size(), greeting.size() - head.size() - 2);
  }

 private:
  std::shared_ptr<Socket> socket_;
  std::string buffer_;
};

struct PeerServerFixture : ::testing::Test {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<PeerSocketServer> server;

  void SetUp() override {
    char templ[] = "/tmp/brume-ide-peers-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    path = (dir / "s.sock").string();
  }
  void TearDown() override {
    if (server) close_peer_socket(server);
    std::filesystem::remove_all(dir);
  }
  void open(const SocketOptions& options) {
    auto opened = open_peer_socket(path, options);
    if (auto* e = std::get_if<core::IoError>(&opened)) FAIL() << e->text;
    server = std::get<std::shared_ptr<PeerSocketServer>>(opened);
  }
  // Takes the oldest request off the queue, or gives null after 20 seconds. A request the caller
  // goes on holding keeps its handler slot taken.
  std::shared_ptr<PendingPeerRequest> next_request() {
    std::unique_lock lock(server->mutex);
    server->event_signal.wait_for(lock, std::chrono::seconds(20), [&] { return !server->pending.empty(); });
    if (server->pending.empty()) return nullptr;
    auto r = server->pending.front();
    server->pending.pop_front();
    return r;
  }
  std::vector<std::string> log_texts() {
    std::lock_guard lock(server->mutex);
    std::vector<std::string> out;
    for (auto& e : server->logs) out.push_back(e.text);
    return out;
  }
  // Waits until a log entry holding `part` is queued.
  std::string wait_log(const std::string& part) {
    // Entries are looked at, not removed, so an older match also ends the wait. The last match
    // wins, and a timeout gives an empty string.
    std::unique_lock lock(server->mutex);
    std::string found;
    server->event_signal.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : server->logs) {
        if (e.text.find(part) != std::string::npos) found = e.text;
      }
      return !found.empty();
    });
    return found;
  }
};

}  // namespace brume::peers::testing
