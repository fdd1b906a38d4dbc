#pragma once
// Payloads that the client sends on binary connections, kept by the id it chose until the request
// that names the id asks for them. Either side may come first; each id carries data once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrix::transport {

using SharedBytes = std::shared_ptr<const std::string>;

// A set of 64-bit numbers kept as disjoint, non-touching inclusive ranges.
class RangeSet {
 public:
  // Whether `value` was added (false when it was a member already).
  bool Insert(std::uint64_t value);
  bool Contains(std::uint64_t value) const;
  unsigned __int128 size() const { return count_; }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges() const { return {ranges_.begin(), ranges_.end()}; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end
  unsigned __int128 count_ = 0;
};

class IncomingStorage {
 public:
  explicit IncomingStorage(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Hands in the payload of one received frame; a repeated id is dropped.
  void Put(std::uint64_t id, SharedBytes data);
  // The payload of `id`, waiting until it arrives; nullopt when none will come (a second concurrent
  // receive, or an id whose data was taken already).
  boost::asio::awaitable<std::optional<SharedBytes>> Receive(std::uint64_t id);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> TransferredRanges() const;

 private:
  struct OneShot;
  struct Slot {
    std::shared_ptr<OneShot> channel;
    bool arrived = false;  // else a receive waits on it
  };

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  RangeSet transferred_;
};

}  // namespace ombrix::transport
