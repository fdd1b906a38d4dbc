#include "ombrix/transport/special_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "ombrix/logging/log.h"
#include "ombrix/transport/big_endian.h"

namespace ombrix::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ombrix::special_channel";
constexpr std::size_t kOperationQueue = 10;

using Operations = asio::experimental::concurrent_channel<void(boost::system::error_code, SpecialOperationToken,
                                                               std::shared_ptr<const std::string>)>;
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;

// Closes an Asio channel so that senders waiting for room fail too (close alone leaves them waiting).
// Cancelling must come first: it tells waiting senders from waiting receivers by the channel's state.
template <class Channel>
void CloseRefusingWaiters(Channel& channel) {
  channel.cancel();
  channel.close();
}

// "[1, 2, 255]".
std::string ByteList(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace

std::string DebugString(SpecialOperationToken token) {
  return "SpecialOperationToken(" + std::to_string(token.value) + ")";
}

std::string EncodeSpecialFrame(SpecialOperationToken token, std::string_view payload) {
  std::string frame;
  frame.reserve(kSpecialFrameHeaderSize + payload.size());
  PutBigEndian64(frame, token.value);
  PutBigEndian64(frame, payload.size());
  frame.append(payload);
  return frame;
}

std::optional<SpecialFrameReader::Message> SpecialFrameReader::Next() {
  std::size_t available = buffer_.size() - offset_;
  if (available < kSpecialFrameHeaderSize) return std::nullopt;
  std::uint64_t token = GetBigEndian64(buffer_.data() + offset_);
  std::uint64_t length = GetBigEndian64(buffer_.data() + offset_ + 8);
  if (!header_traced_) {
    header_traced_ = true;
    if (logging::Enabled(logging::Level::Trace, kTarget)) {
      const std::string_view arrived(buffer_.data() + offset_, available);
      OMBRIX_TRACE(kTarget, "Received a special message of size " + std::to_string(available) +
                                "; First 100 bytes: " + ByteList(arrived.substr(0, 100)));
      OMBRIX_TRACE(kTarget, "Running write; need to write " + std::to_string(length) + " bytes, currently writing: " +
                                std::to_string(available - kSpecialFrameHeaderSize) + "; token: " + std::to_string(token));
    }
  }
  if (length > max_payload_)
    throw std::length_error("special channel frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                            std::to_string(max_payload_) + " bytes");
  if (available - kSpecialFrameHeaderSize < length) return std::nullopt;
  Message message{{token}, buffer_.substr(offset_ + kSpecialFrameHeaderSize, length)};
  offset_ += kSpecialFrameHeaderSize + length;
  header_traced_ = false;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 65536) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return message;
}

// ---- block queues ----

struct BlockSender::State {
  State(const asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity), capacity(capacity) {}
  // A block, or the end marker (asio::error::eof) that the departing sender leaves when there is room.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
  std::size_t capacity;
  std::atomic<bool> sender_gone{false};
};

BlockQueue MakeBlockQueue(const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<BlockSender::State>(executor, capacity);
  return BlockQueue{BlockSender(state), BlockReceiver(state)};
}

BlockSender& BlockSender::operator=(BlockSender&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

BlockSender::~BlockSender() { Release(); }

// Releasing an end touches the channel from a posted function, never from the destructor itself: a
// channel completes a waiting operation under its lock, and when the runtime is being torn down that
// completion destroys the waiting task at once, whose own ends would then lock the same channel again.
void BlockSender::Release() {
  if (!state_) return;
  auto executor = state_->channel.get_executor();
  asio::post(executor, [state = std::move(state_)] {
    state->sender_gone = true;
    // Wakes a receiver that waits on an empty queue; a full queue is drained first, and the receiver
    // then finds the sender gone.
    state->channel.try_send(asio::error::eof, std::string());
  });
}

asio::awaitable<bool> BlockSender::Send(std::string block) {
  if (!state_) co_return false;
  auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::move(block),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return !ec;
}

std::string BlockSender::DebugName() const {
  return state_ ? "Sender { bound: " + std::to_string(state_->capacity) + " }" : std::string("Sender { closed }");
}

BlockReceiver& BlockReceiver::operator=(BlockReceiver&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

BlockReceiver::~BlockReceiver() { Release(); }

void BlockReceiver::Release() {
  if (!state_) return;
  auto executor = state_->channel.get_executor();
  asio::post(executor, [state = std::move(state_)] {
    CloseRefusingWaiters(state->channel);  // waiting and later sends fail; queued blocks are discarded
  });
}

asio::awaitable<std::optional<std::string>> BlockReceiver::Receive() {
  if (!state_) co_return std::nullopt;
  std::optional<std::string> taken;
  bool ended = false;
  if (state_->channel.try_receive([&](boost::system::error_code ec, std::string block) {
        if (ec) ended = true; else taken = std::move(block);
      })) {
    if (ended) co_return std::nullopt;
    co_return taken;
  }
  if (state_->sender_gone) co_return std::nullopt;
  auto [ec, block] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::nullopt;
  co_return std::move(block);
}

std::string BlockReceiver::DebugName() const {
  return state_ ? "Receiver { bound: " + std::to_string(state_->capacity) + " }" : std::string("Receiver { closed }");
}

// ---- the channel ----

struct SpecialChannel::State {
  explicit State(const asio::any_io_executor& ex) : executor(ex), operations(ex, kOperationQueue) {}
  asio::any_io_executor executor;
  Operations operations;
  std::atomic<std::uint64_t> next_token{0};
  std::mutex mutex;
  struct Entry {
    std::shared_ptr<Slot> waiter;  // a receive waits
    std::optional<std::string> data;  // the payload came first
  };
  std::unordered_map<std::uint64_t, Entry> entries;

  // Hands a complete client message to its waiter or stores it.
  void Deliver(SpecialFrameReader::Message message) {
    std::shared_ptr<Slot> waiter;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(message.token.value);
      if (it == entries.end()) {
        entries[message.token.value].data = std::move(message.data);
        return;
      }
      if (it->second.data) {
        OMBRIX_ERROR(kTarget, "Cannot happen");
        entries.erase(it);
        return;
      }
      waiter = std::move(it->second.waiter);
      entries.erase(it);
    }
    waiter->try_send(boost::system::error_code{}, std::vector<std::uint8_t>(message.data.begin(), message.data.end()));
  }

  // Closes every waiting receive's slot and forgets what nobody took.
  void Clear() {
    std::lock_guard lock(mutex);
    for (auto& [token, entry] : entries)
      if (entry.waiter) entry.waiter->close();
    entries.clear();
  }
};

namespace {

// Frames the agent's payloads, in queue order, onto the blocks for the client.
asio::awaitable<void> WriteFrames(std::shared_ptr<SpecialChannel::State> state, BlockSender outbound) {
  for (;;) {
    auto [ec, token, data] = co_await state->operations.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      OMBRIX_DEBUG(kTarget, "Stopping special channel");
      co_return;
    }
    OMBRIX_TRACE(kTarget, "Received special operation: " + DebugString(token) + "; size: " +
                              std::to_string(data->size()) + "; first 100 bytes: " +
                              ByteList(std::string_view(*data).substr(0, 100)));
    std::string frame = EncodeSpecialFrame(token, *data);
    data.reset();
    if (!co_await outbound.Send(std::move(frame))) {
      OMBRIX_ERROR(kTarget, "Could not send data to client over special channel: SendError { .. }");
      CloseRefusingWaiters(state->operations);  // waiting and later sends fail at once
      co_return;
    }
  }
}

// Reassembles the client's frames from its blocks and delivers each payload by token.
asio::awaitable<void> ReadFrames(std::shared_ptr<SpecialChannel::State> state, BlockReceiver inbound) {
  SpecialFrameReader reader;
  for (;;) {
    auto block = co_await inbound.Receive();
    if (!block) co_return;
    reader.Feed(*block);
    try {
      while (auto message = reader.Next()) state->Deliver(std::move(*message));
    } catch (const std::length_error& error) {
      OMBRIX_ERROR(kTarget, error.what());
      co_return;
    }
  }
}

}  // namespace

SpecialChannel::SpecialChannel(std::shared_ptr<State> state, lifecycle::TaskHandle reader, lifecycle::TaskHandle writer)
    : state_(std::move(state)), reader_task_(std::move(reader)), writer_task_(std::move(writer)) {}

std::shared_ptr<SpecialChannel> SpecialChannel::Create(const asio::any_io_executor& executor, BlockReceiver inbound,
                                                       BlockSender outbound) {
  auto state = std::make_shared<State>(executor);
  auto reader = lifecycle::SpawnCancellable(executor, ReadFrames(state, std::move(inbound)));
  auto writer = lifecycle::SpawnCancellable(executor, WriteFrames(state, std::move(outbound)));
  return std::shared_ptr<SpecialChannel>(new SpecialChannel(state, std::move(reader), std::move(writer)));
}

SpecialChannel::~SpecialChannel() {
  reader_task_.Cancel();
  writer_task_.Cancel();
  CloseRefusingWaiters(state_->operations);
  state_->Clear();
}

asio::awaitable<SpecialOperationToken> SpecialChannel::SendOperation(std::shared_ptr<const std::string> data) {
  SpecialOperationToken token{state_->next_token.fetch_add(1)};
  auto [ec] = co_await state_->operations.async_send(boost::system::error_code{}, token, std::move(data),
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) OMBRIX_ERROR(kTarget, "Error sending special operation message: SendError { .. }");
  co_return token;
}

asio::awaitable<std::variant<std::vector<std::uint8_t>, std::string>> SpecialChannel::ReceiveData(
    SpecialOperationToken token) {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Slot> displaced;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(token.value);
    if (it != state_->entries.end() && it->second.data) {
      std::string data = std::move(*it->second.data);
      state_->entries.erase(it);
      co_return std::vector<std::uint8_t>(data.begin(), data.end());
    }
    if (it != state_->entries.end()) {
      displaced = std::move(it->second.waiter);
      state_->entries.erase(it);
    } else {
      slot = std::make_shared<Slot>(state_->executor, 1);
      state_->entries[token.value].waiter = slot;
    }
  }
  if (displaced) {
    displaced->close();
    co_return "Internal error in special channel protocol: token " + DebugString(token) + " already has a waiter";
  }
  boost::system::error_code ec;
  auto data = co_await slot->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return "Failed to receive data from special channel. Token: " + DebugString(token) + "; error: RecvError(())";
  co_return data;
}

asio::awaitable<InlineOrToken> SpecialChannel::SendOrInline(std::shared_ptr<const std::string> data, bool permit) {
  if (data->size() < kInlineThreshold || !permit) co_return std::vector<std::uint8_t>(data->begin(), data->end());
  co_return co_await SendOperation(std::move(data));
}

}  // namespace ombrix::transport
