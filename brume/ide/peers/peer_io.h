#pragma once
// I/O on the non-blocking sockets of a peer server: waits sliced to 50 ms that watch the stop flag,
// a whole write with a time-out counted from the last progress, the line reader that learns the
// writer of every received byte (SCM_CREDENTIALS), and the bounded log queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brume/ide/core/io_error.h"
#include "brume/ide/peers/native_socket.h"

namespace brume::peers {

class PeerSocketServer;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadline_after_ms(uint64_t ms);

enum class Readiness { Ready, DeadlinePassed, Stopped, Failed };
struct WaitResult {
  Readiness readiness;
  core::IoError error;  // Failed
};
WaitResult wait_socket_ready(NativeSocket socket, bool writable, Deadline deadline, const std::atomic<bool>& stop);

enum class WriteOutcome { Written, NotInTime, Failed };
struct WriteResult {
  WriteOutcome outcome;
  core::IoError error;
};
// Every send passes MSG_NOSIGNAL: a peer that hangs up must not end the IDE.
WriteResult write_all_by_deadline(NativeSocket socket, std::string_view bytes, uint64_t timeout_ms, const std::atomic<bool>& stop);

void write_peer_line(PeerSocketServer& server, NativeSocket socket, const std::optional<std::string>& text);
void post_peer_log(PeerSocketServer& server, int level, std::string text);

struct PeerLine {
  std::vector<uint64_t> writer_pids;
  std::optional<std::string> line;  // none: blank, over the limit, or the stream ended first
};

class LineReader {
 public:
  LineReader(PeerSocketServer& server, NativeSocket socket) : server_(server), socket_(socket), buffer_(8192, 0) {}
  std::variant<PeerLine, core::IoError> read(uint64_t limit);

 private:
  std::optional<core::IoError> receive();

  PeerSocketServer& server_;
  NativeSocket socket_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
  std::optional<uint64_t> writer_;
};

// Decodes as UTF-8 (invalid sequences as U+FFFD) and strips Unicode white space at both ends.
std::optional<std::string> finish_peer_line(std::string_view bytes);

}  // namespace brume::peers
