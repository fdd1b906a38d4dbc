#pragma once
// The gRPC length-prefixed message frame: a flag byte, a 32-bit big-endian length, the payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ombrix/transport/grpc_status.h"

namespace ombrix::transport {

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kDefaultMaxRequestMessage = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxFrameLength = 0xFFFFFFFFull;

// One decoded frame payload, or the status that ends the call.
using FrameItem = std::variant<std::string, Status>;

// Reassembles request frames from body chunks. A frame's flag and length are checked as soon as its
// header is complete, before any room is made for its payload, so a client cannot make the agent
// allocate more than the limit.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_message = kDefaultMaxRequestMessage) : max_message_(max_message) {}

  void Feed(std::string_view chunk) { buffer_.append(chunk); }

  // The next complete frame, a failure, or nullopt when more bytes are needed. After a failure the
  // decoder is poisoned: every later call yields nullopt.
  std::optional<FrameItem> Next();

  // At the end of the body: the failure for a frame left incomplete, if any.
  std::optional<Status> Finish() const;

  bool HasPartialFrame() const { return !failed_ && buffer_.size() > consumed_; }

 private:
  std::size_t max_message_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool failed_ = false;
};

// Writes one frame (flag 0) for `payload` to the end of `out`.
void AppendFrame(std::string& out, std::string_view payload);
std::string EncodeFrame(std::string_view payload);

// The status for a response message that no frame can carry, or nullopt when it fits.
std::optional<Status> CheckResponseLength(std::size_t length, std::optional<std::size_t> limit);

// The too-large text shared by requests and responses.
Status MessageTooLarge(std::uint64_t length, std::uint64_t limit);

}  // namespace ombrix::transport
