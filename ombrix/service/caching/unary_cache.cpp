#include "ombrix/service/caching/unary_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <vector>

namespace ombrix::service::caching {

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

class SystemTime final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
};

}  // namespace

std::shared_ptr<const TimeSource> TimeSource::System() {
  static const auto system = std::make_shared<const SystemTime>();
  return system;
}

std::optional<CachedOutcome> SharedComputation::Outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

boost::asio::awaitable<CachedOutcome> SharedComputation::Wait() {
  co_await finished_.Wait();
  std::lock_guard lock(mutex_);
  co_return *outcome_;
}

void SharedComputation::Finish(CachedOutcome outcome, std::int64_t weight) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    weight_ = weight;
  }
  finished_.Set();
}

std::size_t UnaryCache::KeyHash::operator()(const CacheKey& key) const noexcept {
  return static_cast<std::size_t>(Mix(key.id.value ^ Mix(key.method)));
}

std::shared_ptr<UnaryCache> UnaryCache::Create(UnaryCacheLimits limits, std::shared_ptr<const TimeSource> clock) {
  return std::shared_ptr<UnaryCache>(new UnaryCache(limits, std::move(clock)));
}

std::size_t UnaryCache::size() const {
  std::size_t count = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.lock);
    count += shard.entries.size();
  }
  return count;
}

bool UnaryCache::OverBounds() const { return size() >= limits_.max_entries || held_bytes() >= limits_.max_bytes; }

transport::StatusOr<UnaryCache::Joined> UnaryCache::JoinOrStart(const CacheKey& key) {
  if (size() >= limits_.capacity) EvictExpired();
  if (OverBounds()) EvictOldestFinished();
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.lock);
  if (auto found = shard.entries.find(key); found != shard.entries.end()) return Joined{found->second, false};
  lock.unlock();
  // Counted outside the shard's lock: the bound may be passed by the calls racing at it.
  if (size() >= limits_.max_entries)
    return transport::Status(transport::StatusCode::kResourceExhausted,
                             "Request cache is full of calls in flight; retry later");
  lock.lock();
  auto [entry, inserted] = shard.entries.try_emplace(key, nullptr);
  if (!inserted) return Joined{entry->second, false};
  entry->second = std::make_shared<SharedComputation>();
  return Joined{entry->second, true};
}

void UnaryCache::Finish(const std::shared_ptr<SharedComputation>& computation,
                        std::variant<ErasedMessage, transport::Status> result, std::int64_t weight) {
  held_bytes_.fetch_add(weight);
  computation->Finish(CachedOutcome{clock_->Now(), std::move(result)}, weight);
}

void UnaryCache::EvictExpired() {
  auto now = clock_->Now();
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.lock);
    std::erase_if(shard.entries, [&](const auto& entry) {
      auto outcome = entry.second->Outcome();
      if (!outcome) return false;
      auto age = std::max(now - outcome->completed_at, Clock::duration::zero());
      if (age < limits_.ttl) return false;
      held_bytes_.fetch_sub(entry.second->weight());
      return true;
    });
  }
}

void UnaryCache::Remove(const CacheKey& key, const std::shared_ptr<SharedComputation>& computation) {
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.lock);
  auto found = shard.entries.find(key);
  if (found == shard.entries.end() || found->second != computation) return;
  held_bytes_.fetch_sub(computation->weight());
  shard.entries.erase(found);
}

void UnaryCache::EvictOldestFinished() {
  struct Finished {
    Clock::time_point completed_at;
    CacheKey key;
    std::shared_ptr<SharedComputation> computation;
  };
  std::vector<Finished> finished;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.lock);
    for (const auto& [key, computation] : shard.entries)
      if (auto outcome = computation->Outcome()) finished.push_back({outcome->completed_at, key, computation});
  }
  std::sort(finished.begin(), finished.end(),
            [](const Finished& a, const Finished& b) { return a.completed_at < b.completed_at; });
  // Down to seven eighths of the bounds, so that a full cache does not pay for a sort on every call.
  auto entry_goal = limits_.max_entries - limits_.max_entries / 8;
  auto byte_goal = limits_.max_bytes - limits_.max_bytes / 8;
  for (const auto& oldest : finished) {
    if (size() < entry_goal && held_bytes() < byte_goal) break;
    Remove(oldest.key, oldest.computation);
  }
}

void StartShared(const boost::asio::any_io_executor& executor, std::shared_ptr<UnaryCache> cache,
                 std::shared_ptr<SharedComputation> shared, const AnswerType& answer,
                 boost::asio::awaitable<ErasedUnaryOutcome> computation) {
  auto run = [](std::shared_ptr<UnaryCache> cache, std::shared_ptr<SharedComputation> shared, const AnswerType& answer,
                boost::asio::awaitable<ErasedUnaryOutcome> computation) -> boost::asio::awaitable<void> {
    std::variant<ErasedMessage, transport::Status> result;
    std::int64_t weight = 0;
    try {
      ErasedUnaryOutcome outcome = co_await std::move(computation);
      if (outcome.ok()) {
        weight = answer.weight(outcome.value().message);
        result = std::move(outcome.value().message);
      } else {
        weight = static_cast<std::int64_t>(outcome.status().message.size());
        result = std::move(outcome.status());
      }
    } catch (...) {  // a computation that aborts still ends its entry, so no caller waits forever
      result = ComputationAborted(std::current_exception());
    }
    cache->Finish(shared, std::move(result), weight);
  };
  boost::asio::co_spawn(executor, run(std::move(cache), std::move(shared), answer, std::move(computation)),
                        boost::asio::detached);
}

boost::asio::awaitable<ErasedUnaryOutcome> CachedUnaryCall(std::shared_ptr<UnaryCache> cache, std::size_t method,
                                                           std::optional<RequestId> id, const AnswerType& answer,
                                                           boost::asio::awaitable<ErasedUnaryOutcome> computation) {
  if (!id) co_return co_await std::move(computation);
  if (request_scope::Contains(*id)) {
    WarnNestedReuse(*id);
    co_return co_await std::move(computation);
  }
  if (request_scope::Depth() >= kMaxNestedRequests) co_return TooDeeplyNested();
  auto joined = cache->JoinOrStart(CacheKey{method, *id});
  if (!joined.ok()) co_return joined.status();
  auto shared = joined.value().computation;
  if (joined.value().created) {
    StartShared(co_await boost::asio::this_coro::executor, cache, shared, answer,
                RunWithin(request_scope::Extended(*id), std::move(computation)));
  }
  CachedOutcome outcome = co_await shared->Wait();
  if (auto* status = std::get_if<transport::Status>(&outcome.result)) co_return *status;
  const auto& stored = std::get<ErasedMessage>(outcome.result);
  if (!stored.Holds(answer.type)) co_return transport::Status(transport::StatusCode::kInternal, "type mismatch in cache");
  co_return transport::Response<ErasedMessage>{{}, stored, {}};
}

void WarnNestedReuse(RequestId id) {
  OMBRIX_WARN(kCachingTarget, "nested handler call reuses request id " + std::to_string(id.value) +
                                  ": executing inline as part of the outer computation");
}

transport::Status TooDeeplyNested() {
  return transport::Status(transport::StatusCode::kResourceExhausted,
                           "Handler calls nested deeper than " + std::to_string(kMaxNestedRequests) + " levels");
}

transport::Status ComputationAborted(const std::exception_ptr& failure) {
  std::string text = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
  }
  return transport::Status(transport::StatusCode::kInternal, "The call's computation failed: " + text);
}

}  // namespace ombrix::service::caching
