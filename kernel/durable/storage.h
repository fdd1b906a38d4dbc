#pragma once
// withStorage: the frame in which a program runs while the durable entities of one storage key are
// live. It restores the stored snapshot in one change, saves after every burst of relevant changes
// (debounced, but at least every `maxDelayMillis` under a steady stream), and saves once more when the
// body ends, by completion or by cancellation (an orderly stop). A running save always finishes.

#include "kernel/durable/storage_funcs.h"
#include "kernel/fastutil/open_hash_set.h"
#include "kernel/runtime/runtime.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <chrono>
#include <functional>
#include <optional>

namespace quill::kernel {

using LoadSnapshotFn = std::function<runtime::Task<std::optional<DurableSnapshot>>()>;
// Takes the loaded snapshot: what it holds may go while it is applied.
using ApplySnapshotFn = std::function<void(tendrildb::DbContext&, DurableSnapshot&&)>;
using SaveSnapshotFn = std::function<runtime::Task<void>(DbPtr)>;

// How a burst waits for its next database: gives the next result of `pending`, or nothing once `wait`
// has passed while the loop holds `held`.
using BurstWaitFn = std::function<runtime::Task<std::optional<runtime::ChannelResult<DbPtr>>>(
    const DbPtr& held, std::chrono::nanoseconds wait, const runtime::Channel<DbPtr>& pending)>;

struct StorageTiming {
  StorageTiming(int64_t debounce = 1000, int64_t maxDelay = 10000, BurstWaitFn wait = nullptr)
      : debounceMillis(debounce), maxDelayMillis(maxDelay), burstWait(std::move(wait)) {}
  int64_t debounceMillis;
  // A save happens at most this long after the first change of a burst that does not quiet down.
  int64_t maxDelayMillis;
  // Real time when empty; tests pass a wait whose time they move by hand.
  BurstWaitFn burstWait;
};

// Judges subscription events for one key: yields the database to save, or none.
class RelevanceFilter {
 public:
  explicit RelevanceFilter(StorageKeyPtr key) : key_(std::move(key)) {}
  DbPtr judge(const SubscriptionEvent& event);
  const fastutil::IntOpenHashSet& tracked() const { return tracked_; }

 private:
  StorageKeyPtr key_;
  fastutil::IntOpenHashSet tracked_;
};

struct StorageLoopFuncs {
  // Loads and applies; failures other than cancellation are logged (raised under the fail-fast marker).
  static runtime::Task<void> restore(StorageKeyPtr key, LoadSnapshotFn load, ApplySnapshotFn apply);
  // Runs until cancelled or until the transactor terminates.
  static runtime::Task<void> saveLoop(StorageKeyPtr key, StorageTiming timing, SaveSnapshotFn save);
  // The last save, out of reach of cancellation.
  static runtime::Task<void> finalSave(StorageKeyPtr key, SaveSnapshotFn save);
  // Cancels the loop and waits for it, out of reach of cancellation.
  static runtime::Task<void> stop(runtime::JobPtr loop);

  template <class R>
  static runtime::Task<R> withStorage(StorageKeyPtr key, StorageTiming timing, LoadSnapshotFn load, ApplySnapshotFn apply,
                                      SaveSnapshotFn save, std::function<runtime::Task<R>()> body);
};

template <class R>
runtime::Task<R> StorageLoopFuncs::withStorage(StorageKeyPtr key, StorageTiming timing, LoadSnapshotFn load,
                                               ApplySnapshotFn apply, SaveSnapshotFn save,
                                               std::function<runtime::Task<R>()> body) {
  co_await restore(key, load, apply);
  co_return co_await runtime::CoroutineScope([&](runtime::Scope scope) -> runtime::Task<R> {
    auto loop = [key, timing, save]() -> runtime::Task<void> { co_await saveLoop(key, timing, save); };
    runtime::JobPtr loopJob = scope.Launch(loop);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await body();
        result.emplace(true);
      } else {
        result.emplace(co_await body());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_await stop(loopJob);
    // A failure ends without a save; completion and cancellation (orderly stops) save once more.
    if (failure && !runtime::IsCancellation(failure)) std::rethrow_exception(failure);
    co_await finalSave(key, save);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  });
}

}  // namespace quill::kernel
