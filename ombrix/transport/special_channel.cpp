#include "ombrix/transport/special_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

struct SpecialChannel::State {
  explicit State(const asio::any_io_executor& ex) : executor(ex), operations(ex, kOperationQueue) {}
  asio::any_io_executor executor;
  Operations operations;
  std::atomic<std::uint64_t> next_token{0};
  std::atomic<bool> attached{false};
  std::mutex mutex;
  struct Entry {
    std::shared_ptr<Slot> waiter;  // a receive waits
    std::optional<std::string> data;  // the payload came first
  };
  std::unordered_map<std::uint64_t, Entry> entries;
};

std::shared_ptr<SpecialChannel> SpecialChannel::Create(const asio::any_io_executor& executor) {
  return std::shared_ptr<SpecialChannel>(new SpecialChannel(std::make_shared<State>(executor)));
}

SpecialChannel::~SpecialChannel() {
  state_->operations.close();
  std::lock_guard lock(state_->mutex);
  for (auto& [token, entry] : state_->entries)
    if (entry.waiter) entry.waiter->close();
  state_->entries.clear();
}

void SpecialChannel::Deliver(SpecialFrameReader::Message message) {
  std::shared_ptr<Slot> waiter;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(message.token.value);
    if (it == state_->entries.end()) {
      state_->entries[message.token.value].data = std::move(message.data);
      return;
    }
    if (it->second.data) {
      OMBRIX_ERROR(kTarget, "Cannot happen");
      state_->entries.erase(it);
      return;
    }
    waiter = std::move(it->second.waiter);
    state_->entries.erase(it);
  }
  waiter->try_send(boost::system::error_code{},
                   std::vector<std::uint8_t>(message.data.begin(), message.data.end()));
}

void SpecialChannel::Attach(ByteStreamPtr connection) {
  if (state_->attached.exchange(true)) return;
  std::shared_ptr<ByteStream> stream(std::move(connection));
  std::weak_ptr<SpecialChannel> weak = weak_from_this();
  auto state = state_;
  // Writer: frames in the order their operations were queued.
  asio::co_spawn(state->executor, [state, stream]() -> asio::awaitable<void> {
    for (;;) {
      boost::system::error_code ec;
      auto [token, data] = co_await state->operations.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        OMBRIX_DEBUG(kTarget, "Stopping special channel");
        co_return;
      }
      OMBRIX_TRACE(kTarget, "Received special operation: " + DebugString(token) + "; size: " +
                                std::to_string(data->size()) + "; first 100 bytes: " +
                                ByteList(std::string_view(*data).substr(0, 100)));
      std::string frame = EncodeSpecialFrame(token, *data);
      try {
        co_await WriteAll(*stream, asio::buffer(frame));
      } catch (const std::exception& error) {
        OMBRIX_ERROR(kTarget, std::string("Could not send data to client over special channel: ") + error.what());
        state->operations.close();
        co_return;
      }
    }
  }, asio::detached);
  // Reader: the client's frames, delivered by token.
  asio::co_spawn(state->executor, [weak, stream]() -> asio::awaitable<void> {
    SpecialFrameReader reader;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::size_t n = 0;
      try {
        n = co_await stream->ReadSome(asio::buffer(buffer));
      } catch (const std::exception& error) {
        OMBRIX_ERROR("ombrix::grpc_vsock_server",
                     std::string("Error during receiving data over special virtual channel: ") + error.what());
        co_return;
      }
      if (n == 0) {
        OMBRIX_INFO("ombrix::grpc_vsock_server", "Closing special channel because EOF is detected");
        co_return;
      }
      reader.Feed(std::string_view(buffer.data(), n));
      try {
        while (auto message = reader.Next()) {
          auto channel = weak.lock();
          if (!channel) co_return;
          channel->Deliver(std::move(*message));
        }
      } catch (const std::length_error& error) {
        OMBRIX_ERROR(kTarget, error.what());
        co_return;
      }
    }
  }, asio::detached);
}

asio::awaitable<SpecialOperationToken> SpecialChannel::SendOperation(std::shared_ptr<const std::string> data) {
  SpecialOperationToken token{state_->next_token.fetch_add(1)};
  if (!state_->attached.load()) {
    OMBRIX_ERROR(kTarget, "Error sending special operation message: SendError { .. }");
    co_return token;
  }
  boost::system::error_code ec;
  co_await state_->operations.async_send(boost::system::error_code{}, token, std::move(data),
                                         asio::redirect_error(asio::use_awaitable, ec));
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
