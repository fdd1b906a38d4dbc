#pragma once
// The system calls under the handshake's line stream: a TCP connection with bounded connect and
// reads, and its blocking reads and writes. Failures are IOExceptions with the stream's texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace app::daemon::agent::handshake::platform {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // a Winsock SOCKET
#else
using SocketHandle = int;
#endif

// Connected to host:port (any address family, the first that answers) within `connectTimeout`, its
// reads bounded by `readTimeout`.
SocketHandle connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds readTimeout,
                        std::chrono::milliseconds connectTimeout);
void closeSocket(SocketHandle socket);
// Ends both directions, so that a call blocked on the socket in another thread returns.
void shutdownSocket(SocketHandle socket);
// Bytes read into `into`, 0 at the end of the stream; "Read timed out" once the read timeout passes.
std::size_t receiveSome(SocketHandle socket, char* into, std::size_t size);
void sendAll(SocketHandle socket, std::string_view bytes);

}  // namespace app::daemon::agent::handshake::platform
