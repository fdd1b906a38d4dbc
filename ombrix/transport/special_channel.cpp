#include "ombrix/transport/special_channel.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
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

struct Operation {
  SpecialOperationToken token;
  std::shared_ptr<const std::string> data;
};
using Operations = lifecycle::BoundedQueue<Operation>;
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;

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

BlockQueue MakeBlockQueue(std::size_t capacity) {
  auto [sender, receiver] = lifecycle::BoundedQueue<std::string>::Create(capacity);
  return BlockQueue{BlockSender(std::move(sender)), BlockReceiver(std::move(receiver))};
}

namespace {

// A send holds its end for as long as it waits: the receiver sees the end of the queue only after
// every block that a send has started to hand over.
asio::awaitable<bool> SendThrough(std::shared_ptr<lifecycle::BoundedQueue<std::string>::Sender> end,
                                  std::string block) {
  if (!end) co_return false;
  co_return co_await end->Send(std::move(block));
}

asio::awaitable<std::optional<std::string>> ReceiveThrough(
    std::shared_ptr<lifecycle::BoundedQueue<std::string>::Receiver> end) {
  if (!end) co_return std::nullopt;
  co_return co_await end->Receive();
}

}  // namespace

asio::awaitable<bool> BlockSender::Send(std::string block) { return SendThrough(end_, std::move(block)); }

std::string BlockSender::DebugName() const {
  return end_ ? "Sender { bound: " + std::to_string(end_->capacity()) + " }" : std::string("Sender { closed }");
}

asio::awaitable<std::optional<std::string>> BlockReceiver::Receive() { return ReceiveThrough(end_); }

std::string BlockReceiver::DebugName() const {
  return end_ ? "Receiver { bound: " + std::to_string(end_->capacity()) + " }" : std::string("Receiver { closed }");
}

// ---- the channel ----

struct SpecialChannel::State {
  explicit State(const asio::any_io_executor& ex, std::shared_ptr<Operations::Sender> operations)
      : executor(ex), operations(std::move(operations)) {}
  asio::any_io_executor executor;
  // Sends fail once the writer task, which holds the receiving end, has stopped.
  std::shared_ptr<Operations::Sender> operations;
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
asio::awaitable<void> WriteFrames(std::shared_ptr<Operations::Receiver> operations, BlockSender outbound) {
  for (;;) {
    auto operation = co_await operations->Receive();
    if (!operation) {
      OMBRIX_DEBUG(kTarget, "Stopping special channel");
      co_return;
    }
    const std::string& data = *operation->data;
    OMBRIX_TRACE(kTarget, "Received special operation: " + DebugString(operation->token) + "; size: " +
                              std::to_string(data.size()) + "; first 100 bytes: " +
                              ByteList(std::string_view(data).substr(0, 100)));
    std::string frame = EncodeSpecialFrame(operation->token, data);
    operation.reset();
    const bool sent = co_await outbound.Send(std::move(frame));
    if (!sent) {
      operations.reset();  // waiting and later sends fail at once, before anyone hears of the stop
      OMBRIX_ERROR(kTarget, "Could not send data to client over special channel: SendError { .. }");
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
  auto [operations, pending] = Operations::Create(kOperationQueue);
  auto state = std::make_shared<State>(executor, std::move(operations));
  auto reader = lifecycle::SpawnCancellable(executor, ReadFrames(state, std::move(inbound)));
  auto writer = lifecycle::SpawnCancellable(executor, WriteFrames(std::move(pending), std::move(outbound)));
  return std::shared_ptr<SpecialChannel>(new SpecialChannel(state, std::move(reader), std::move(writer)));
}

SpecialChannel::~SpecialChannel() {
  reader_task_.Cancel();
  writer_task_.Cancel();  // sends still waiting for room fail once the writer has stopped
  state_->Clear();
}

asio::awaitable<SpecialOperationToken> SpecialChannel::SendOperation(std::shared_ptr<const std::string> data) {
  auto state = state_;  // a send that waits for room outlives the channel's release
  SpecialOperationToken token{state->next_token.fetch_add(1)};
  Operation operation{token, std::move(data)};  // named: g++ 12 mishandles a temporary inside co_await
  const bool sent = co_await state->operations->Send(std::move(operation));
  if (!sent)
    OMBRIX_ERROR(kTarget, "Error sending special operation message: SendError { .. }");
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
