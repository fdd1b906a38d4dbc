#include "ombrix/transport/incoming_storage.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrix/logging/log.h"

namespace ombrix::transport {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "ombrix::multi_transport_server::incoming_storage";
}

bool RangeSet::Insert(std::uint64_t value) {
  auto next = ranges_.upper_bound(value);  // first range starting after value
  if (next != ranges_.begin()) {
    auto previous = std::prev(next);
    if (value <= previous->second) return false;
    if (previous->second + 1 == value) {
      previous->second = value;
      if (next != ranges_.end() && next->first == value + 1) {
        previous->second = next->second;
        ranges_.erase(next);
      }
      ++count_;
      return true;
    }
  }
  if (next != ranges_.end() && value != UINT64_MAX && next->first == value + 1) {
    std::uint64_t end = next->second;
    ranges_.erase(next);
    ranges_.emplace(value, end);
  } else {
    ranges_.emplace(value, value);
  }
  ++count_;
  return true;
}

bool RangeSet::Contains(std::uint64_t value) const {
  auto next = ranges_.upper_bound(value);
  if (next == ranges_.begin()) return false;
  return value <= std::prev(next)->second;
}

// Carries at most one payload; closing it without a value ends the wait with nothing.
struct IncomingStorage::OneShot {
  explicit OneShot(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, SharedBytes)> channel;
};

void IncomingStorage::Put(std::uint64_t id, SharedBytes data) {
  std::shared_ptr<OneShot> target;
  {
    std::lock_guard lock(mutex_);
    if (!transferred_.Insert(id)) return;
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      target = std::move(it->second.channel);
      slots_.erase(it);
    } else {
      target = std::make_shared<OneShot>(executor_);
      slots_[id] = Slot{target, true};
    }
  }
  target->channel.try_send(boost::system::error_code{}, std::move(data));
}

asio::awaitable<std::optional<SharedBytes>> IncomingStorage::Receive(std::uint64_t id) {
  std::shared_ptr<OneShot> source;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      Slot slot = std::move(it->second);
      slots_.erase(it);
      if (!slot.arrived) {
        OMBRIX_ERROR(kTarget, "Trying to receive the same ID concurrently, expect troubles",
                     {logging::Num("id", id)});
        slot.channel->channel.close();
        co_return std::nullopt;
      }
      source = std::move(slot.channel);
    } else if (transferred_.Contains(id)) {
      OMBRIX_ERROR(kTarget, "Trying to receive ID that was already transferred, expect troubles",
                   {logging::Num("id", id)});
      co_return std::nullopt;
    } else {
      source = std::make_shared<OneShot>(executor_);
      slots_[id] = Slot{source, false};
    }
  }
  boost::system::error_code ec;
  SharedBytes data = co_await source->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return data;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> IncomingStorage::TransferredRanges() const {
  std::lock_guard lock(mutex_);
  return transferred_.Ranges();
}

}  // namespace ombrix::transport
