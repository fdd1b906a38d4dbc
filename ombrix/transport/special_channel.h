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

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/bounded_queue.h"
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

// A bounded queue of byte blocks between the special channel and the pump that carries them to and
// from the client, with owned ends. The receiving end sees the end of the queue once the sending end
// is gone and every queued block has been taken; sending fails once the receiving end is gone, and
// blocks still queued then are discarded. An empty end (default-constructed) behaves as one whose far
// end is gone.
inline constexpr std::size_t kBlockQueueCapacity = 10;

struct BlockQueue;
BlockQueue MakeBlockQueue(std::size_t capacity = kBlockQueueCapacity);

class BlockSender {
 public:
  BlockSender() = default;
  // Hands `block` over, waiting while the queue is full; false when the receiving end is gone.
  boost::asio::awaitable<bool> Send(std::string block);
  std::string DebugName() const;

 private:
  using End = lifecycle::BoundedQueue<std::string>::Sender;
  friend BlockQueue MakeBlockQueue(std::size_t capacity);
  explicit BlockSender(std::shared_ptr<End> end) : end_(std::move(end)) {}
  std::shared_ptr<End> end_;
};

class BlockReceiver {
 public:
  BlockReceiver() = default;
  // The next block, or nullopt at the end of the queue.
  boost::asio::awaitable<std::optional<std::string>> Receive();
  std::string DebugName() const;

 private:
  using End = lifecycle::BoundedQueue<std::string>::Receiver;
  friend BlockQueue MakeBlockQueue(std::size_t capacity);
  explicit BlockReceiver(std::shared_ptr<End> end) : end_(std::move(end)) {}
  std::shared_ptr<End> end_;
};

struct BlockQueue {
  BlockSender sender;
  BlockReceiver receiver;
};

// What an answer carries: the payload itself, or the token it was sent under.
using InlineOrToken = std::variant<std::vector<std::uint8_t>, SpecialOperationToken>;

// The agent's end of the special channel. Its reader task reassembles the client's frames from the
// blocks of `inbound` and hands each payload to the call that waits for its token; its writer task
// frames the agent's payloads onto `outbound`. Releasing the channel cancels both tasks.
class SpecialChannel {
 public:
  static std::shared_ptr<SpecialChannel> Create(const boost::asio::any_io_executor& executor,
                                                BlockReceiver inbound = {}, BlockSender outbound = {});
  ~SpecialChannel();
  SpecialChannel(const SpecialChannel&) = delete;
  SpecialChannel& operator=(const SpecialChannel&) = delete;

  // Queues one payload for the client and answers its token; a send that cannot be carried (the
  // writer has stopped) is logged and still consumes its token.
  boost::asio::awaitable<SpecialOperationToken> SendOperation(std::shared_ptr<const std::string> data);
  // The client's payload for `token`, waiting for it when it has not arrived yet; or an error text.
  boost::asio::awaitable<std::variant<std::vector<std::uint8_t>, std::string>> ReceiveData(SpecialOperationToken token);
  // Inline below 4096 bytes or without permission, else over the channel.
  boost::asio::awaitable<InlineOrToken> SendOrInline(std::shared_ptr<const std::string> data, bool permit);

  struct State;

 private:
  SpecialChannel(std::shared_ptr<State> state, lifecycle::TaskHandle reader, lifecycle::TaskHandle writer);
  std::shared_ptr<State> state_;
  lifecycle::TaskHandle reader_task_;
  lifecycle::TaskHandle writer_task_;
};

}  // namespace ombrix::transport
