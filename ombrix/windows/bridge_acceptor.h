#pragma once
// The accept loop of the bridge's named pipe, over a seam of its pipe instances. One listening
// instance at a time; each connected client's launch message is read on a thread of its own with a
// time limit, so a client that connects and sends nothing holds up neither the next client nor the
// cancellation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

class PipeEndpoint {
 public:
  using Instance = void*;
  virtual ~PipeEndpoint() = default;
  // The first instance claims the name.
  virtual std::variant<Instance, WindowsFailure> Create(bool first) = 0;
  // True once a client connected; false when the loop is cancelled.
  virtual std::variant<bool, WindowsFailure> AwaitClient(Instance instance) = 0;
  // Up to `size` bytes; an empty text at the end of input; none when `timeout_ms` passed.
  virtual std::variant<std::optional<std::string>, WindowsFailure> Read(Instance instance, std::size_t size,
                                                                       std::uint32_t timeout_ms) = 0;
  virtual void Close(Instance instance) = 0;
};

struct AcceptorEvents {
  // A warning of the loop: its message and the error's text.
  std::function<void(const std::string& message, const std::string& error)> warn;
  // A client's first frame (its payload), read whole; the instance now belongs to the receiver,
  // which decodes the launch message.
  std::function<void(PipeEndpoint::Instance instance, std::string payload)> first_frame;
};

inline constexpr std::uint32_t kLaunchReadLimitMs = 10'000;
inline constexpr std::size_t kFrameLimit = 8 * 1024 * 1024;

// Serves until the endpoint reports cancellation or no instance can be made; returns once every
// handshake thread has ended.
void ServeBridgePipe(PipeEndpoint& endpoint, const std::string& pipe_name, const AcceptorEvents& events,
                     std::uint32_t launch_read_limit_ms = kLaunchReadLimitMs);

}  // namespace ombrix::windows
