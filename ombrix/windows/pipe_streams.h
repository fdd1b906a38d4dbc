#pragma once
// The agent's ends of a Windows child's anonymous pipes as asynchronous streams: each read or write
// is a blocking call made on the runtime's pool for blocking work, so the workers never wait on a
// pipe. The handle is closed once the stream is gone and no call on it is still running.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "ombrix/windows/child_calls.h"

namespace ombrix::windows {

class PipeReader {
 public:
  PipeReader(std::shared_ptr<PipeCalls> calls, HandleCloser::Handle pipe)
      : calls_(calls), pipe_(std::make_shared<OwnedHandle>(std::move(calls), pipe)) {}
  // Up to `buffer.size()` bytes; 0 at the end of the pipe. `buffer` must stay until the answer.
  boost::asio::awaitable<std::variant<std::size_t, WindowsFailure>> ReadSome(std::span<std::uint8_t> buffer);

 private:
  std::shared_ptr<PipeCalls> calls_;
  std::shared_ptr<OwnedHandle> pipe_;
};

class PipeWriter {
 public:
  PipeWriter(std::shared_ptr<PipeCalls> calls, HandleCloser::Handle pipe)
      : calls_(calls), pipe_(std::make_shared<OwnedHandle>(std::move(calls), pipe)) {}
  // All of `data`, or the failure of the write that stopped it.
  boost::asio::awaitable<std::optional<WindowsFailure>> WriteAll(std::span<const std::uint8_t> data);

 private:
  std::shared_ptr<PipeCalls> calls_;
  std::shared_ptr<OwnedHandle> pipe_;
};

}  // namespace ombrix::windows
