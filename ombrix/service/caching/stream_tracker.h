#pragma once
// The registry of tracked streams, keyed by request id: the server-stream states and the
// client-stream states of the calls that carry one. Both maps are bounded, and a state whose client
// has not read it for `idle_timeout` is abandoned and removed by the sweep, which also ends its
// paused producer and the computation's input.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/caching/client_stream.h"
#include "ombrix/service/caching/server_stream.h"

namespace ombrix::service::caching {

struct StreamTrackerLimits {
  std::size_t max_streams = 1024;  // of each kind
  Clock::duration idle_timeout = std::chrono::minutes(15);
};

template <class State>
class ShardedStates {
 public:
  // Inserts a new state unless the id is present or the map is full.
  enum class Refusal { kExists, kFull };
  std::variant<std::shared_ptr<State>, Refusal> Insert(RequestId id, std::shared_ptr<State> state, std::size_t bound,
                                                       bool replace);
  std::shared_ptr<State> Find(RequestId id) const;
  std::shared_ptr<State> Remove(RequestId id);
  // Removes the entry of `id` only while it is `state`.
  void RemoveIf(RequestId id, const std::shared_ptr<State>& state);
  std::size_t size() const;
  // The ids whose states satisfy `pick`.
  template <class Pick>
  std::vector<RequestId> Select(Pick pick) const {
    std::vector<RequestId> ids;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.lock);
      for (const auto& [id, state] : shard.states)
        if (pick(*state)) ids.push_back(RequestId{id});
    }
    return ids;
  }

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<State>> states;
  };
  static constexpr std::size_t kShards = 16;
  static std::size_t ShardIndex(RequestId id);
  Shard& ShardOf(RequestId id) { return shards_[ShardIndex(id)]; }
  const Shard& ShardOf(RequestId id) const { return shards_[ShardIndex(id)]; }
  std::array<Shard, kShards> shards_;
};

class StreamTracker : public std::enable_shared_from_this<StreamTracker> {
 public:
  // `executor` runs the producers and the pump installers.
  static std::shared_ptr<StreamTracker> Create(boost::asio::any_io_executor executor, StreamTrackerLimits limits = {},
                                               std::shared_ptr<const TimeSource> clock = TimeSource::System());

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<const TimeSource>& clock() const { return clock_; }

  // A new running state, or the status refusing it (the id is live; too many streams).
  transport::StatusOr<std::shared_ptr<ServerStreamState>> CreateServerStream(RequestId id, std::size_t method);
  std::shared_ptr<ServerStreamState> FindServerStream(RequestId id) const { return server_.Find(id); }
  std::size_t server_stream_count() const { return server_.size(); }
  // Abandons `state` and removes it while it is the state of `id`.
  void DropServerStream(RequestId id, const std::shared_ptr<ServerStreamState>& state);

  // A new client-stream state whose input the computation reads through the returned receiver.
  transport::StatusOr<std::shared_ptr<InputReceiver>> CreateClientStream(RequestId id,
                                                                     std::shared_ptr<ClientStreamState>& state);
  std::shared_ptr<ClientStreamState> FindClientStream(RequestId id) const { return client_.Find(id); }
  std::size_t client_stream_count() const { return client_.size(); }

  // CloseClientStream: nothing on success, else NOT_FOUND or FAILED_PRECONDITION.
  std::optional<transport::Status> CloseClientStream(RequestId id, std::uint64_t count);
  // Removes the client-stream state, stops its pump and ends the computation's input.
  boost::asio::awaitable<void> EndClientStream(RequestId id);
  std::uint64_t DeliveredCount(RequestId id) const;

  boost::asio::awaitable<protocol::AcknowledgeStreamResponse> AcknowledgeStream(
      protocol::AcknowledgeStreamRequest request);

  // Abandons and removes every state nobody has read for the idle time-out; answers how many.
  boost::asio::awaitable<std::size_t> SweepIdle();

 private:
  StreamTracker(boost::asio::any_io_executor executor, StreamTrackerLimits limits,
                std::shared_ptr<const TimeSource> clock)
      : executor_(std::move(executor)), limits_(limits), clock_(std::move(clock)) {}
  boost::asio::awaitable<void> EndTracking(RequestId id, const std::shared_ptr<ServerStreamState>& state);

  boost::asio::any_io_executor executor_;
  StreamTrackerLimits limits_;
  std::shared_ptr<const TimeSource> clock_;
  ShardedStates<ServerStreamState> server_;
  ShardedStates<ClientStreamState> client_;
};

}  // namespace ombrix::service::caching
