#pragma once
// The special channel: large payloads beside the gRPC traffic, in frames of a 16-byte header (token,
// then length, both 64-bit big-endian) and the payload. The agent's payloads get tokens 0, 1, 2...;
// the client's payloads carry tokens that it named in its requests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/transport/byte_stream.h"

namespace ombrix::transport {

struct SpecialOperationToken {
  std::uint64_t value = 0;
  bool operator==(const SpecialOperationToken&) const = default;
};
// "SpecialOperationToken(<n>)".
std::string DebugString(SpecialOperationToken token);

inline constexpr std::size_t kSpecialFrameHeaderSize = 16;
inline constexpr std::size_t kInlineThreshold = 4096;
// A declared payload length above this is refused before any room is made for it: the length comes
// from the client and would otherwise size an allocation.
inline constexpr std::uint64_t kMaxSpecialPayload = 256ull << 20;

std::string EncodeSpecialFrame(SpecialOperationToken token, std::string_view payload);

// Reassembles the client's frames from arbitrary blocks.
class SpecialFrameReader {
 public:
  struct Message {
    SpecialOperationToken token;
    std::string data;
  };
  explicit SpecialFrameReader(std::uint64_t max_payload = kMaxSpecialPayload) : max_payload_(max_payload) {}
  void Feed(std::string_view block) { buffer_.append(block); }
  // The next complete message, or nullopt when more bytes are needed. Throws std::length_error for a
  // declared length over the limit; the reader is then unusable. Once a message's header is in, two
  // TRACE events tell what has arrived of it.
  std::optional<Message> Next();

 private:
  std::uint64_t max_payload_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool header_traced_ = false;  // the message at offset_ has had its two trace events
};

// What an answer carries: the payload itself, or the token it was sent under.
using InlineOrToken = std::variant<std::vector<std::uint8_t>, SpecialOperationToken>;

class SpecialChannel : public std::enable_shared_from_this<SpecialChannel> {
 public:
  static std::shared_ptr<SpecialChannel> Create(const boost::asio::any_io_executor& executor);
  ~SpecialChannel();

  // Starts moving frames over `connection` (the vsock transport's first connection). Without a
  // connection, sends fail at once (logged) and receives wait.
  void Attach(ByteStreamPtr connection);

  // Queues one payload for the client and answers its token; a send that cannot be written is logged
  // and still consumes its token.
  boost::asio::awaitable<SpecialOperationToken> SendOperation(std::shared_ptr<const std::string> data);
  // The client's payload for `token`, waiting for it when it has not arrived yet; or an error text.
  boost::asio::awaitable<std::variant<std::vector<std::uint8_t>, std::string>> ReceiveData(SpecialOperationToken token);
  // Inline below 4096 bytes or without permission, else over the channel.
  boost::asio::awaitable<InlineOrToken> SendOrInline(std::shared_ptr<const std::string> data, bool permit);

  // Hands a complete client message to its waiter or stores it (used by the reader; public for tests).
  void Deliver(SpecialFrameReader::Message message);

 private:
  struct State;
  explicit SpecialChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ombrix::transport
