#pragma once
// The gRPC length-prefixed message frame: a flag byte, a 32-bit big-endian length, the payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix/transport/grpc_status.h"

namespace ombrix::transport {

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kDefaultMaxRequestMessage = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxFrameLength = 0xFFFFFFFFull;

// One decoded frame payload, left in the decoder's buffer (valid until the next Adopt), or the
// status that ends the call.
using FrameView = std::variant<std::string_view, Status>;

// Reassembles request frames from body chunks. A frame's flag and length are checked as soon as its
// header is complete, before any room is made for its payload, so a client cannot make the agent
// allocate more than the limit.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_message = kDefaultMaxRequestMessage) : max_message_(max_message) {}

  // Appends a body chunk; a decoder that holds no partial frame takes the chunk's buffer instead of
  // a copy.
  void Adopt(std::string chunk) {
    Reclaim();
    if (buffer_.empty()) {
      buffer_ = std::move(chunk);
    } else {
      buffer_.append(chunk);
    }
  }

  // The next complete frame, a failure, or nullopt when more bytes are needed. After a failure the
  // decoder is poisoned: every later call yields nullopt. NextView never moves the buffer, so the
  // views it gave stay valid until the next Adopt.
  std::optional<FrameView> NextView();

  // At the end of the body: the failure for a frame left incomplete, if any.
  std::optional<Status> Finish() const;

  bool HasPartialFrame() const { return !failed_ && buffer_.size() > consumed_; }

 private:
  // Drops the frames already taken once they are all of the buffer or most of a large one, so a
  // long stream does not keep every frame.
  void Reclaim();

  std::size_t max_message_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool failed_ = false;
};

// The encoded bytes of one response message: one buffer of its own, or (when `owner` is set) the
// runs in order, which refer into a value that `owner` keeps alive until they are written.
struct Payload {
  Payload() = default;
  Payload(std::string encoded) : bytes(std::move(encoded)) {}  // NOLINT: implicit by design
  std::size_t size() const {
    if (!owner) return bytes.size();
    std::size_t total = 0;
    for (auto run : runs) total += run.size();
    return total;
  }

  std::string bytes;
  std::vector<std::string_view> runs;
  std::shared_ptr<const void> owner;
};

// Writes one frame (flag 0) for `payload` to the end of `out`.
void AppendFrame(std::string& out, std::string_view payload);
std::string EncodeFrame(std::string_view payload);

// The status for a response message that no frame can carry, or nullopt when it fits.
std::optional<Status> CheckResponseLength(std::size_t length, std::optional<std::size_t> limit);

// The too-large text shared by requests and responses.
Status MessageTooLarge(std::uint64_t length, std::uint64_t limit);

}  // namespace ombrix::transport
