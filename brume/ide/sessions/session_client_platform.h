#pragma once
// What the session client asks of the system, one form per platform.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brume/ide/sessions/session_client.h"

namespace brume::sessions::platform {

// One receive: the count (0 at the end of the stream) or the failure with its kind.
std::variant<size_t, core::IoError> receive(SocketHandle socket, void* out, size_t n);
// A receive time-out; 0 sets none.
std::optional<core::IoError> set_receive_timeout(SocketHandle socket, std::chrono::milliseconds timeout);
std::variant<std::shared_ptr<Socket>, core::IoError> connect(const std::string& path, Clock::time_point deadline);
// The process at the other end of a connected socket.
std::variant<int32_t, core::IoError> peer_pid(SocketHandle socket);
// Writes the Stop frame; a failure is not looked at.
void send_stop_frame(SocketHandle socket);
// A missing file is no failure.
std::optional<core::IoError> remove_file(const std::string& path);

}  // namespace brume::sessions::platform
