#pragma once
// The attached terminal client of `run` and `attach`.

#include <string>

#include "brume/session/errors.h"
#include "brume/session/session_socket.h"

namespace brume::session {

struct WindowSize {
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool operator==(const WindowSize&) const = default;
};

// The window of standard output, else 80 by 24.
WindowSize measure_window_size();

CommandResult<uint32_t> attach_client(const std::string& id, Socket socket);

}  // namespace brume::session
