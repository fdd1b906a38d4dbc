#pragma once
// The small HTTP/1.1 client that posts one hook event to the IDE's callback server on 127.0.0.1.

#include <chrono>
#include <cstdint>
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

// The port of the callback server from the port file (20000 to 32767).
IoResult<uint16_t> read_callback_port(const std::string& port_file);
Bytes build_hook_request(const HookTarget& target, uint16_t port, const Bytes& body, const ExtraHeaders& headers);
IoResult<HttpAnswer> post_hook_event(const HookTarget& target, const Bytes& body, const ExtraHeaders& headers,
                                     std::chrono::steady_clock::time_point deadline);

}  // namespace brume::session
