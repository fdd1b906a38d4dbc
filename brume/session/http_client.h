#pragma once
// The small HTTP/1.1 client that posts one hook event to the IDE's callback server on 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/session_frames.h"
#include "brume/session/session_records.h"

namespace brume::session {

struct HttpAnswer {
  uint16_t status = 0;
  Bytes body;
};

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// A connection to the callback server on 127.0.0.1, over a platform's sockets.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // One send of at most `size` bytes within `limit` (more than 0); how many went.
  virtual IoResult<size_t> send_some(const uint8_t* data, size_t size, std::chrono::milliseconds limit) = 0;
  // One read within `limit` (more than 0); 0 is the end of the data.
  virtual IoResult<size_t> receive(uint8_t* out, size_t size, std::chrono::milliseconds limit) = 0;
};

// The back end's half (platform/*/http_connection.cpp): the port file opened without blocking, only a
// regular file counting, and the connect, which has 500 ms at most.
IoResult<std::unique_ptr<HttpConnection>> connect_callback_server(uint16_t port, std::chrono::steady_clock::time_point deadline);
// The port of the callback server from the port file (20000 to 32767).
IoResult<uint16_t> read_callback_port(const std::string& port_file);

// The port that the port file's text names (blanks around it allowed).
IoResult<uint16_t> callback_port_from_text(const std::string& port_file, const std::string& text);
// The whole milliseconds until the deadline, rounded up; 0 or less once it passed.
long long millis_left_rounded_up(std::chrono::steady_clock::time_point deadline);
// "the deadline of the request passed" (timed out).
IoError deadline_passed_error();
Bytes build_hook_request(const HookTarget& target, uint16_t port, const Bytes& body, const ExtraHeaders& headers);
IoResult<HttpAnswer> post_hook_event(const HookTarget& target, const Bytes& body, const ExtraHeaders& headers,
                                     std::chrono::steady_clock::time_point deadline);

}  // namespace brume::session
