/*
 * Keeps the durable entities of one storage key in step with their stored snapshot. A restore
 * applies the loaded snapshot inside one change; after that a save loop runs beside the program.
 * In the loop, a filter coroutine reads the transactor's log and passes relevant databases through
 * a channel to the saving side, which gathers them into bursts and saves the newest of each. When
 * the program ends, stop must finish before finalSave begins, so that two saves never overlap.
 */
#include "kernel/durable/storage.h"

#include "kernel/tracing/tracing.h"

#include <chrono>

namespace quill::kernel {
namespace {

using Clock = std::chrono::steady_clock;
using tendrildb::Datom;

// An empty optional means the wait ran out, while an unsuccessful result means the channel gave no
// database; the save loop treats the two differently.
runtime::Task<std::optional<runtime::ChannelResult<DbPtr>>> BurstWait(const StorageTiming& timing, const DbPtr& held,
                                                                      Clock::duration wait,
                                                                      const runtime::Channel<DbPtr>& pending) {
  if (timing.burstWait) co_return co_await timing.burstWait(held, wait, pending);
  auto receive = [&](runtime::Scope) -> runtime::Task<runtime::ChannelResult<DbPtr>> {
    co_return co_await pending.ReceiveCatching();
  };
  co_return co_await runtime::WithTimeoutOrNull(wait, receive);
}

}  // namespace

DbPtr RelevanceFilter::judge(const SubscriptionEvent& event) {
  const Attribute keyAttr = Durable().StorageKeyAttr.attr();
  const Value key{Value::Object(key_)};
  if (const auto* next = std::get_if<Next>(&event)) {
    bool relevant = false;
    next->change.novelty->forEach([&](const Datom& d) {
      if (d.attr == keyAttr && d.value == key) {
        if (d.added) {
          tracked_.add(d.eid);
        } else {
          // The retraction itself still counts as relevant, since the stored state has to lose the
          // entity. Later changes to this entity no longer match.
          tracked_.remove(d.eid);
        }
        relevant = true;
      } else if (tracked_.contains(d.eid)) {
        relevant = true;
      }
    });
    return relevant ? next->change.dbAfter : nullptr;
  }
  // Any other event seeds the tracked entities with a query and yields its database whatever the
  // query finds, so a save can follow without a change.
  const DbPtr db = DbOf(event);
  for (const Datom& d : db->query(tendrildb::query::LookupMany{keyAttr, key})) tracked_.add(d.eid);
  return db;
}

runtime::Task<void> StorageLoopFuncs::restore(StorageKeyPtr key, LoadSnapshotFn load, ApplySnapshotFn apply) {
  const auto& log = StorageFuncs::logger();
  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block.
  std::exception_ptr failure;
  try {
    log.Info([&] { return "loading snapshot " + key->Text(); });
    std::optional<DurableSnapshot> snapshot =
        co_await tracing::TracingFuncs::SpannedScope("loadSnapshot", [&]() -> runtime::Task<std::optional<DurableSnapshot>> {
          co_return co_await load();
        });
    co_await tracing::TracingFuncs::SpannedScope("transact snapshot", [&]() -> runtime::Task<void> {
      if (!snapshot) co_return;
      log.Info([&] { return "applying non-empty snapshot " + key->Text(); });
      co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& scope) { apply(scope.context(), std::move(*snapshot)); });
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation goes on to the caller before anything is logged. Other failures end here unless
    // the fail-fast marker is set, and the caller then carries on without the restored state.
    if (runtime::IsCancellation(failure)) std::rethrow_exception(failure);
    const runtime::Context context = co_await runtime::CurrentContext();
    if (FailFastMarkerFuncs::shouldFailFast(context)) std::rethrow_exception(failure);
    log.Error([&] { return "couldn't restore state for " + key->Text(); }, failure);
  }
}

runtime::Task<void> StorageLoopFuncs::saveLoop(StorageKeyPtr key, StorageTiming timing, SaveSnapshotFn save) {
  runtime::Channel<DbPtr> pending(runtime::kConflated);
  const TransactorPtr transactor = co_await TransactorFuncs::transactor();
  co_await runtime::CoroutineScope([&](runtime::Scope scope) -> runtime::Task<void> {
    // The filter runs ahead of the saves; the conflated channel keeps only the newest database.
    auto filter = [transactor, key, pending]() -> runtime::Task<void> {
      RelevanceFilter judge(key);
      try {
        co_await transactor->log().Collect([&](SubscriptionEvent event) {
          if (DbPtr db = judge.judge(event)) pending.TrySend(std::move(db));
        });
        // Without the close, a log that ends would leave the loop below suspended in its receive
        // and the scope would never finish.
        pending.Close();
      } catch (...) {
        pending.Close();
        throw;
      }
    };
    scope.Launch(filter);

    const auto debounce = std::chrono::milliseconds(timing.debounceMillis);
    const auto maxDelay = std::chrono::milliseconds(timing.maxDelayMillis);
    for (bool open = true; open;) {
      auto first = co_await pending.ReceiveCatching();
      if (!first.IsSuccess()) break;
      DbPtr db = first.Value();
      const auto burstStart = Clock::now();
      while (true) {
        // With the defaults and a change every 400 ms, each wait is 1000 ms until 9000 ms of the
        // burst have passed; at 9600 ms only 400 ms remain, and at 10000 ms the burst ends and is
        // saved.
        const auto untilMax = maxDelay - (Clock::now() - burstStart);
        const auto wait = std::min<Clock::duration>(debounce, untilMax);
        if (wait <= Clock::duration::zero()) break;
        auto next = co_await BurstWait(timing, db, wait, pending);
        if (!next) break;
        if (!next->IsSuccess()) {
          // Only the inner loop is left here: the database in hand is not saved yet, so it goes
          // through the save below before the outer loop ends.
          open = false;
          break;
        }
        db = next->Value();
      }
      // A wait ended by the loop's own cancellation is no reason to save.
      co_await runtime::EnsureActive();
      StorageFuncs::logger().Debug([&] { return "saving snapshot " + key->Text(); });
      // A save that has begun is not cancelled: the file is the user's state.
      co_await runtime::WithContext(runtime::NonCancellable(), [&](runtime::Scope) -> runtime::Task<void> { co_await save(db); });
    }
  });
}

runtime::Task<void> StorageLoopFuncs::finalSave(StorageKeyPtr key, SaveSnapshotFn save) {
  co_await runtime::WithContext(runtime::NonCancellable(), [&](runtime::Scope) -> runtime::Task<void> {
    StorageFuncs::logger().Info([&] { return "last save for " + key->Text() + " "; });
    const TransactorPtr transactor = co_await TransactorFuncs::transactor();
    // Takes the transactor's last known database, not one from the filter, so changes still
    // waiting in a cancelled burst are included.
    co_await save(ChangeFuncs::lastKnownDb(*transactor));
  });
}

runtime::Task<void> StorageLoopFuncs::stop(runtime::JobPtr loop) {
  co_await runtime::WithContext(runtime::NonCancellable(), [&](runtime::Scope) -> runtime::Task<void> {
    loop->Cancel();
    // Cancelling does not interrupt a save already begun, so the join is what keeps an older save
    // from still writing when the last one starts.
    co_await runtime::Join(loop);
  });
}

}  // namespace quill::kernel
