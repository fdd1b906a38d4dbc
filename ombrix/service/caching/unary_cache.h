#pragma once
// Idempotent unary calls: calls of one method that carry the same request id share one computation
// and its stored outcome (an answer or a status). The first call starts the computation as a task
// of its own, so it runs to its end and is stored even when every caller has gone; later callers
// wait for it or take the stored outcome.
//
// Entries are keyed by the method and the request id, so a request id reused by another method
// never returns that method's answer. The cache is bounded: from `capacity` entries on, a call first
// evicts the entries finished at least `ttl` ago; at `max_entries` entries or `max_bytes` of stored
// answers it also evicts the oldest finished entries; a cache full of computations in flight
// refuses the call with RESOURCE_EXHAUSTED rather than growing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <variant>

#include "ombrix/logging/log.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/caching/erased.h"
#include "ombrix/service/caching/request_scope.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/transport/grpc_call.h"

namespace ombrix::service::caching {

inline constexpr std::string_view kCachingTarget = "ombrix_service::caching";

struct CacheKey {
  std::size_t method = 0;  // index in the method table
  RequestId id;
  bool operator==(const CacheKey&) const = default;
};

struct CachedOutcome {
  Clock::time_point completed_at;
  std::variant<ErasedMessage, transport::Status> result;
};

// One computation shared by every call with its key: in flight until Finish, then finished.
class SharedComputation {
 public:
  // The outcome once finished; never waits.
  std::optional<CachedOutcome> Outcome() const;
  boost::asio::awaitable<CachedOutcome> Wait();
  std::int64_t weight() const {
    std::lock_guard lock(mutex_);
    return weight_;
  }

 private:
  friend class UnaryCache;
  void Finish(CachedOutcome outcome, std::int64_t weight);

  mutable std::mutex mutex_;
  std::optional<CachedOutcome> outcome_;
  std::int64_t weight_ = 0;
  lifecycle::Event finished_;
};

struct UnaryCacheLimits {
  std::size_t capacity = 512;
  Clock::duration ttl = std::chrono::seconds(300);
  std::size_t max_entries = 4096;
  std::int64_t max_bytes = std::int64_t{64} << 20;
};

class UnaryCache : public std::enable_shared_from_this<UnaryCache> {
 public:
  static std::shared_ptr<UnaryCache> Create(UnaryCacheLimits limits = {},
                                            std::shared_ptr<const TimeSource> clock = TimeSource::System());

  struct Joined {
    std::shared_ptr<SharedComputation> computation;
    bool created = false;  // the caller must start it
  };
  // The entry of `key`, existing or new (after the eviction checks), or RESOURCE_EXHAUSTED.
  transport::StatusOr<Joined> JoinOrStart(const CacheKey& key);
  // Stores the outcome of a computation that JoinOrStart created.
  void Finish(const std::shared_ptr<SharedComputation>& computation, std::variant<ErasedMessage, transport::Status> result,
              std::int64_t weight);

  void EvictExpired();
  std::size_t size() const;
  std::int64_t held_bytes() const { return held_bytes_.load(); }
  const UnaryCacheLimits& limits() const { return limits_; }

 private:
  UnaryCache(UnaryCacheLimits limits, std::shared_ptr<const TimeSource> clock)
      : limits_(limits), clock_(std::move(clock)) {}

  struct KeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
  };
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<CacheKey, std::shared_ptr<SharedComputation>, KeyHash> entries;
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(const CacheKey& key) { return shards_[KeyHash{}(key) % kShards]; }
  bool OverBounds() const;
  void EvictOldestFinished();
  void Remove(const CacheKey& key, const std::shared_ptr<SharedComputation>& computation);

  UnaryCacheLimits limits_;
  std::shared_ptr<const TimeSource> clock_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::int64_t> held_bytes_{0};
};

// The stored size of an answer: its encoded length where it has one.
template <class R>
std::int64_t AnswerWeight(const R& message) {
  if constexpr (protocol::Message<R>) {
    return static_cast<std::int64_t>(protocol::EncodedLength(message));
  } else {
    return static_cast<std::int64_t>(sizeof(R));
  }
}

void WarnNestedReuse(RequestId id);
transport::Status TooDeeplyNested();
transport::Status ComputationAborted(const std::exception_ptr& failure);

template <class R>
using UnaryOutcome = transport::StatusOr<transport::Response<R>>;

// The outcome of a unary call of any method: its answer held erased. The cache and the method frame
// handle every method's calls in this form, so that their coroutines exist once, not per method.
using ErasedUnaryOutcome = UnaryOutcome<ErasedMessage>;

// What the cache needs of a method's answer type: the type an answer taken from the cache must
// have, and the stored size of an answer.
struct AnswerType {
  const std::type_info& type;
  std::int64_t (*weight)(const ErasedMessage& answer);
};

template <class R>
inline const AnswerType kAnswerTypeOf{typeid(R),
                                      [](const ErasedMessage& answer) { return AnswerWeight(*answer.Get<R>()); }};

// A typed computation's outcome, its answer erased.
template <class R>
boost::asio::awaitable<ErasedUnaryOutcome> ErasedOutcomeOf(boost::asio::awaitable<UnaryOutcome<R>> computation) {
  auto outcome = co_await std::move(computation);
  if (!outcome.ok()) co_return std::move(outcome.status());
  auto& response = outcome.value();
  co_return transport::Response<ErasedMessage>{std::move(response.metadata), ErasedMessage::Of(std::move(response.message)),
                                               std::move(response.extensions)};
}

// Runs `computation` to its end as a task of its own on `executor` and stores its outcome. `answer`
// is a kAnswerTypeOf, which outlives every task.
void StartShared(const boost::asio::any_io_executor& executor, std::shared_ptr<UnaryCache> cache,
                 std::shared_ptr<SharedComputation> shared, const AnswerType& answer,
                 boost::asio::awaitable<ErasedUnaryOutcome> computation);

// The answer of a unary call through the cache: without a request id, or as a nested call of the
// computation that owns the id, `computation` runs inline; otherwise the call shares the entry of
// (method, id). Cached answers carry empty metadata; one of another type than `answer` is refused.
boost::asio::awaitable<ErasedUnaryOutcome> CachedUnaryCall(std::shared_ptr<UnaryCache> cache, std::size_t method,
                                                           std::optional<RequestId> id, const AnswerType& answer,
                                                           boost::asio::awaitable<ErasedUnaryOutcome> computation);

}  // namespace ombrix::service::caching
