#pragma once
// Unix-domain stream sockets: the address with its limits, a listening socket for a peer server and
// a client connect with a deadline.

#ifndef _WIN32
#include <sys/un.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "brume/ide/core/io_error.h"

namespace brume::peers {

class Socket;

inline constexpr size_t kSunPathMax = 107;

#ifndef _WIN32
// "the socket path is no UTF-8", "the socket path <path> has <n> bytes, too many for sun_path".
std::variant<sockaddr_un, core::IoError> unix_socket_address(const std::string& path);
#endif

// Bound, listening (backlog 128), non-blocking, not inherited by children; on Linux with SO_PASSCRED.
std::variant<std::shared_ptr<Socket>, core::IoError> listen_unix_socket(const std::string& path);

// A blocking connect; a connect that returns after the deadline fails with
// "the connect to <path> did not end before the deadline".
std::variant<std::shared_ptr<Socket>, core::IoError> unix_connect(const std::string& path,
                                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace brume::peers
