#pragma once
// What the Windows client of the external command bridge needs of its host: the bridge's named pipe
// opened as a client, and the process's standard streams. win32/bridge_client_host.cpp gives the
// system's; tests give sockets and pipes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ombrix::windows {

class BridgeClientHost {
 public:
  virtual ~BridgeClientHost() = default;
  // Opens the pipe once, without waiting or retrying; false when it cannot be opened.
  virtual bool Connect(const std::string& pipe_name) = 0;
  // Writes all of `bytes` to the pipe; false on a failure.
  virtual bool Send(std::string_view bytes) = 0;
  // Reads up to `size` bytes from the pipe: the count, 0 at its end, negative on a failure.
  virtual long Receive(char* buffer, std::size_t size) = 0;
  // The same for standard input.
  virtual long ReadInput(char* buffer, std::size_t size) = 0;
  // Writes all of `bytes` to standard output (stream 1) or standard error (stream 2).
  virtual bool Write(int stream, std::string_view bytes) = 0;
};

// win32/bridge_client_host.cpp
std::unique_ptr<BridgeClientHost> MakeBridgeClientHost();

}  // namespace ombrix::windows
