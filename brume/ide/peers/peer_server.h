#pragma once
// A local peer socket: a Unix stream socket at a path the IDE chooses, its accept thread, one thread
// per connection speaking the local peer protocol (version 2, or legacy first lines), and the queue
// of requests and log entries that the peer channel reads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brume/ide/core/io_error.h"
#include "brume/ide/json/value.h"
#include "brume/ide/peers/peer_process.h"

namespace brume::peers {

struct SocketOptions {
  std::string directory_prefix;
  std::string busy_reply;
  std::optional<std::string> no_request_reply;
  std::string no_handshake_reply;
  bool legacy = false;
  bool check_ancestry = false;
  uint64_t max_handlers = 8;
  uint64_t read_timeout_ms = 5000;
  uint64_t write_timeout_ms = 5000;
  uint64_t max_request_bytes = 8192;
};

// From an object or an array of up to ten values; throws json::Fault with the reader's text.
SocketOptions read_socket_options(const json::Value& value);

// An owned socket descriptor, closed with its last share.
class Socket {
 public:
  explicit Socket(NativeSocket fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  NativeSocket fd() const { return fd_; }
  // Gives the socket up without closing it.
  NativeSocket release() {
    const NativeSocket fd = fd_;
    fd_ = kNoSocket;
    return fd;
  }

 private:
  NativeSocket fd_;
};

class PeerSocketServer;

class PeerConnectionHandle {
 public:
  PeerConnectionHandle(std::shared_ptr<PeerSocketServer> server, std::shared_ptr<Socket> socket, uint64_t number)
      : server_(std::move(server)), socket_(std::move(socket)), number_(number) {}
  ~PeerConnectionHandle();  // shuts the socket down, leaves the table, frees its served slot
  PeerConnectionHandle(const PeerConnectionHandle&) = delete;
  PeerConnectionHandle& operator=(const PeerConnectionHandle&) = delete;

  const std::shared_ptr<Socket>& socket() const { return socket_; }
  void set_counted() { counted_ = true; }

 private:
  std::shared_ptr<PeerSocketServer> server_;
  std::shared_ptr<Socket> socket_;
  uint64_t number_;
  bool counted_ = false;
};

struct PendingPeerRequest {
  PeerCredentials credentials;
  std::string request;
  std::shared_ptr<PeerSocketServer> server;
  bool legacy = false;
  std::atomic<bool> closed{false};

  // The connection; released (shut down, its slot freed) when the request is dropped.
  std::mutex handle_mutex;
  std::unique_ptr<PeerConnectionHandle> handle;

  std::mutex identity_mutex;
  std::optional<PeerIdentity> identity;
};

struct PeerLogEntry {
  std::string text;
  int level = 0;  // 0 debug, 1 info, 2 warn
};

class PeerSocketServer : public std::enable_shared_from_this<PeerSocketServer> {
 public:
  PeerSocketServer(std::string path, SocketOptions options, IdentityReader identity)
      : path_(std::move(path)), options_(std::move(options)), identity_(identity) {}

  const std::string& path() const { return path_; }
  const SocketOptions& options() const { return options_; }
  const IdentityReader& identity_reader() const { return identity_; }

  std::atomic<uint64_t> next_connection{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};

  // The guarded block; never held across I/O.
  std::mutex mutex;
  std::condition_variable event_signal;
  std::deque<std::shared_ptr<PendingPeerRequest>> pending;
  std::deque<PeerLogEntry> logs;
  std::map<uint64_t, std::shared_ptr<Socket>> connections;
  uint64_t dropped_logs = 0;
  uint64_t served = 0;

  std::mutex close_mutex;
  std::condition_variable close_signal;
  bool close_done = false;

 private:
  std::string path_;
  SocketOptions options_;
  IdentityReader identity_;
};

std::variant<std::shared_ptr<PeerSocketServer>, core::IoError> open_peer_socket(const std::string& path,
                                                                                const SocketOptions& options);
void close_peer_socket(const std::shared_ptr<PeerSocketServer>& server);
void remove_socket_files(const std::string& path, const std::string& prefix);
const PeerIdentity& read_peer_identity_once(PendingPeerRequest& request, const IdentityLog& log = {});

// Runs the protocol on one accepted connection (the body of a "brume-peer-connection" thread).
void serve_peer_connection(const std::shared_ptr<PeerSocketServer>& server, std::shared_ptr<Socket> socket);

// The reply side of a queued request.
bool peer_connection_alive(PendingPeerRequest& request);
bool peer_write_line(PendingPeerRequest& request, const std::string& text);

}  // namespace brume::peers
