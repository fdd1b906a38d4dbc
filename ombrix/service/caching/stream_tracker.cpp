/*
 * Keeps stream states in separately locked shards chosen by request id, and runs the create,
 * acknowledge, close and end steps of a tracked call on two such maps. A shard's lock covers only
 * the map operation, and states are handed out as shared pointers, so a caller can go on using one
 * after its entry is gone. A terminal acknowledgement and the idle sweep both go through
 * EndTracking, which abandons the server state before it stops the client stream's pump and input.
 * Because these coroutines suspend, an id may have a new state by the time they resume.
 */
#include "ombrix/service/caching/stream_tracker.h"

#include "ombrix/logging/log.h"

namespace ombrix::service::caching {

namespace {

// Each step can be undone in 64 bits, so distinct ids stay distinct up to the modulo. The shifts
// bring high bits down into the four low bits that pick a shard; without them ids 16, 32 and 48
// would all share one.
std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
  x = (x ^ (x >> 33)) * 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

transport::Status TooManyStreams(std::size_t bound) {
  return transport::Status(transport::StatusCode::kResourceExhausted,
                           "Too many tracked streams (" + std::to_string(bound) +
                               "); acknowledge finished ones with terminal set");
}

}  // namespace

template <class State>
std::size_t ShardedStates<State>::ShardIndex(RequestId id) {
  return static_cast<std::size_t>(Mix(id.value) % kShards);
}

template <class State>
std::variant<std::shared_ptr<State>, typename ShardedStates<State>::Refusal> ShardedStates<State>::Insert(
    RequestId id, std::shared_ptr<State> state, std::size_t bound, bool replace) {
  // Counted outside the shard's lock: racing inserts may pass the bound by their number.
  bool full = size() >= bound;
  Shard& shard = ShardOf(id);
  // Declared before the lock and so destroyed after it: if this is the last reference to the old
  // state, its destructor runs with the shard unlocked.
  std::shared_ptr<State> replaced;
  // Must come after size(), which locks every shard in turn, this one included; the same thread
  // would otherwise lock one mutex twice.
  std::unique_lock lock(shard.lock);
  auto found = shard.states.find(id.value);
  if (found != shard.states.end()) {
    if (!replace) return Refusal::kExists;
    replaced = std::exchange(found->second, state);
    return state;
  }
  // Reached only by a new id. A replacement does not grow the map, so it succeeds even at the
  // bound.
  if (full) return Refusal::kFull;
  shard.states.emplace(id.value, state);
  return state;
}

template <class State>
std::shared_ptr<State> ShardedStates<State>::Find(RequestId id) const {
  const Shard& shard = ShardOf(id);
  std::shared_lock lock(shard.lock);
  auto found = shard.states.find(id.value);
  return found == shard.states.end() ? nullptr : found->second;
}

template <class State>
std::shared_ptr<State> ShardedStates<State>::Remove(RequestId id) {
  Shard& shard = ShardOf(id);
  std::unique_lock lock(shard.lock);
  auto found = shard.states.find(id.value);
  if (found == shard.states.end()) return nullptr;
  // Moved out before the erase, so the state lives on in the caller's hands and is not destroyed
  // under the lock.
  auto state = std::move(found->second);
  shard.states.erase(found);
  return state;
}

template <class State>
void ShardedStates<State>::RemoveIf(RequestId id, const std::shared_ptr<State>& state) {
  // Outlives the lock, as in Insert, so a last reference is dropped after the shard is unlocked.
  std::shared_ptr<State> removed;
  Shard& shard = ShardOf(id);
  std::unique_lock lock(shard.lock);
  auto found = shard.states.find(id.value);
  if (found == shard.states.end() || found->second != state) return;
  removed = std::move(found->second);
  shard.states.erase(found);
}

// Shards are counted one after another, so while others insert or remove, the sum may match no
// single moment.
template <class State>
std::size_t ShardedStates<State>::size() const {
  std::size_t count = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.lock);
    count += shard.states.size();
  }
  return count;
}

// The member bodies above are visible only in this source, so a further State type needs its own
// line here or its users fail to link.
template class ShardedStates<ServerStreamState>;
template class ShardedStates<ClientStreamState>;

std::shared_ptr<StreamTracker> StreamTracker::Create(boost::asio::any_io_executor executor, StreamTrackerLimits limits,
                                                     std::shared_ptr<const TimeSource> clock) {
  return std::shared_ptr<StreamTracker>(new StreamTracker(std::move(executor), limits, std::move(clock)));
}

transport::StatusOr<std::shared_ptr<ServerStreamState>> StreamTracker::CreateServerStream(RequestId id,
                                                                                            std::size_t method) {
  auto inserted =
      server_.Insert(id, std::make_shared<ServerStreamState>(method, clock_->Now()), limits_.max_streams, false);
  if (auto* state = std::get_if<std::shared_ptr<ServerStreamState>>(&inserted)) return *state;
  if (std::get<1>(inserted) == ShardedStates<ServerStreamState>::Refusal::kFull)
    return TooManyStreams(limits_.max_streams);
  OMBRIX_WARN(kCachingTarget, "fresh call " + DebugText(id) + " reuses live stream state");
  return transport::Status(transport::StatusCode::kFailedPrecondition, "Stream state already exists for a fresh call");
}

transport::StatusOr<std::shared_ptr<InputReceiver>> StreamTracker::CreateClientStream(
    RequestId id, std::shared_ptr<ClientStreamState>& state) {
  auto [sender, receiver] = InputQueue::Create(kClientInputCapacity);
  state = std::make_shared<ClientStreamState>(std::move(sender));
  // Replacing is allowed here, so a live id takes the new state and kFull is the only possible
  // refusal. `state` is set even then; the returned status alone tells the caller that it is not
  // registered.
  auto inserted = client_.Insert(id, state, limits_.max_streams, true);
  if (std::holds_alternative<ShardedStates<ClientStreamState>::Refusal>(inserted))
    return TooManyStreams(limits_.max_streams);
  return receiver;
}

std::optional<transport::Status> StreamTracker::CloseClientStream(RequestId id, std::uint64_t count) {
  auto state = client_.Find(id);
  if (!state)
    return transport::Status(transport::StatusCode::kNotFound,
                             "No client stream state for request " + std::to_string(id.value));
  return state->Close(id, count);
}

boost::asio::awaitable<void> StreamTracker::EndClientStream(RequestId id) {
  // Leaves the map before the first suspension, so later lookups miss it and a second call for the
  // same id returns at once.
  auto state = client_.Remove(id);
  if (!state) co_return;
  {
    // The slot is read and its pump notified under the pump lock; the block ends the guard before
    // the input is dropped.
    auto guard = co_await state->pump_lock.Lock();
    if (state->pump_slot) state->pump_slot->stop->Notify();
  }
  state->DropInput();
}

std::uint64_t StreamTracker::DeliveredCount(RequestId id) const {
  auto state = client_.Find(id);
  return state ? state->delivered() : 0;
}

void StreamTracker::DropServerStream(RequestId id, const std::shared_ptr<ServerStreamState>& state) {
  state->Abandon();
  // A later state under the same id (a fresh call after the removal) is not this one's to end.
  server_.RemoveIf(id, state);
}

boost::asio::awaitable<void> StreamTracker::EndTracking(RequestId id, const std::shared_ptr<ServerStreamState>& state) {
  DropServerStream(id, state);
  co_await EndClientStream(id);
}

boost::asio::awaitable<protocol::AcknowledgeStreamResponse> StreamTracker::AcknowledgeStream(
    protocol::AcknowledgeStreamRequest request) {
  RequestId id{request.request_id};
  protocol::AcknowledgeStreamResponse response;
  if (auto state = server_.Find(id)) {
    state->Acknowledge(request.acknowledged_up_to);
    // Read before EndTracking, which abandons the state.
    response.s2c_total_messages = state->TotalIfCompleted();
    if (request.terminal) co_await EndTracking(id, state);
  }
  response.client_stream_acknowledged_up_to = DeliveredCount(id);
  co_return response;
}

boost::asio::awaitable<std::size_t> StreamTracker::SweepIdle() {
  auto now = clock_->Now();
  // Only ids are gathered, because the predicate runs under a shard's shared lock and removal
  // needs the exclusive one.
  auto idle = server_.Select([&](const ServerStreamState& state) {
    return state.IdleLongerThan(now, limits_.idle_timeout);
  });
  std::size_t swept = 0;
  for (RequestId id : idle) {
    // EndTracking suspends between ids, so a state gathered above may since have been read,
    // removed or replaced. Both the lookup and the idle test are repeated, against the same `now`.
    auto state = server_.Find(id);
    if (!state || !state->IdleLongerThan(now, limits_.idle_timeout)) continue;
    OMBRIX_INFO(kStreamTrackerTarget, "stream " + DebugText(id) + " was not read for " +
                                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                             limits_.idle_timeout)
                                                             .count()) +
                                          " s: abandoned");
    co_await EndTracking(id, state);
    ++swept;
  }
  co_return swept;
}

}  // namespace ombrix::service::caching
