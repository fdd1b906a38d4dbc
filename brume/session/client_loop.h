#pragma once
// The attached client's side of the protocol, the same on every system: the Info check before the
// terminal is touched, and the receive loop that writes Output and ends with Exit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brume/session/errors.h"
#include "brume/session/session_records.h"

namespace brume::session {

// "session <id>: <reason>" (protocol) or the refusal of another protocol version (exit status 5).
CommandStatus check_session_info(const std::string& id, const Result<Info, std::string>& info);

// What the receive loop needs of the system.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // One read of at most `size` bytes from the session socket; 0 when the supervisor closed it.
  virtual IoResult<size_t> receive(uint8_t* buffer, size_t size) = 0;
  // The whole of an Output payload to the standard output, raw.
  virtual IoStatus write_output(const uint8_t* data, size_t size) = 0;
  // Set when the user left (a close of the console, the end of its input) before the socket went.
  virtual bool closing() const = 0;
};

inline constexpr size_t kClientReadChunk = 65536;

// Until Exit (its code below 256, else 1), the user's departure (0) or a failure.
CommandResult<uint32_t> receive_session(const std::string& id, ClientLink& link);

}  // namespace brume::session
