/*
 * Runs the storage loop of a durable kernel against an in-memory transactor and checks which
 * databases reach the saver, in what order, and what happens on restore. InKernel starts the
 * transactor, and the test calls withStorage in it with a load, an apply and a save function plus
 * a body that makes changes. The loop's saves land in Saves, whose state variables the body
 * awaits, so that most steps need no sleeping. HandTimer replaces the clock in tests that must
 * decide when a burst ends. The last test drives RelevanceFilter directly, without a kernel.
 */
#include "durable_schema.h"

#include "kernel/durable/storage.h"
#include "kernel/transactor/middleware.h"
#include "kernel/transactor/kernel_types.h"
#include "kernel/runtime/state.h"
#include "kernel/tracing/tracing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quill::kernel::testing {
namespace {

using namespace std::chrono_literals;
using runtime::Scope;
using runtime::Task;

// Registers Durable and the test types in the kernel's initial database.
class Registering final : public TransactorMiddleware {
 public:
  // The mixin and the types have to be in the initial database, since the test bodies look
  // accounts up by Durable's id and create accounts and labels.
  void initDb(const ChangeScope& scope) const override {
    scope.registerMixin(Durable());
    scope.register_(AccountType::get());
    scope.register_(ProjectType::get());
    scope.register_(LabelType::get());
  }
  void performChange(const ChangeScope& scope, const ChangeBody& next) const override { next(scope); }
};

// What the saver saw: the timestamps of the saved databases, and whether two saves ever overlapped.
struct Saves {
  // Guards only the timestamps; the other counters are atomics or state variables, because the
  // loop and the test may touch them from different threads.
  std::mutex mutex;
  std::vector<int64_t> timestamps;
  std::atomic<int> running{0};
  // Sticky: once two saves have overlapped it stays true, so a check after the run covers the
  // whole run.
  std::atomic<bool> overlapped{false};
  std::atomic<int> finished{0};
  // How long each save pretends to take. It is a plain field, so set it before the loop starts.
  std::chrono::milliseconds duration{0};
  // Counts of saves begun and done, for tests to wait on.
  runtime::StateVar<int> begun{0};
  runtime::StateVar<size_t> done{0};

  // The returned function holds a pointer to this object, so Saves must outlive the loop. The
  // tests declare it before InKernel, which returns only after the loop has ended.
  SaveSnapshotFn fn() {
    return [this](DbPtr db) -> Task<void> {
      // fetch_add returns the value before the addition: a lone save reads 0, while a second one
      // started before the first has ended reads 1 and sets the flag.
      if (running.fetch_add(1) > 0) overlapped = true;
      // Published before the delay, so a test can act while this save is still in progress.
      begun.Update([](int n) { return n + 1; });
      if (duration.count() > 0) co_await runtime::Delay(duration);
      size_t saved = 0;
      {
        // Taken only after the delay, so the lock is not held across a suspension, and released
        // before waiters are woken.
        std::lock_guard lock(mutex);
        timestamps.push_back(TimestampFuncs::timestamp(db));
        saved = timestamps.size();
      }
      running.fetch_sub(1);
      finished.fetch_add(1);
      // Set last: a test woken by AwaitDone already finds the timestamp recorded and the save
      // counted as finished.
      done.Set(saved);
    };
  }
  Task<void> AwaitDone(size_t n) {
    // At least n, not exactly n, so the wait also ends when more saves have completed by the time
    // it looks.
    auto reached = [n](size_t saved) { return saved >= n; };
    co_await done.Watch().First(reached);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return timestamps.size();
  }
  std::vector<int64_t> all() {
    std::lock_guard lock(mutex);
    return timestamps;
  }
  int64_t last() {
    std::lock_guard lock(mutex);
    // -1 stands for no save at all; it differs from 0, the timestamp of the start database.
    return timestamps.empty() ? -1 : timestamps.back();
  }
};

// Burst waits whose time passes only when the test says: each wait records the timestamp of the
// database the loop holds, and a wait ends by a time-out only through ExpireWhenHolding.
class HandTimer {
 public:
  // The result tells the loop how its wait ended: a received item is the next pending database,
  // nullopt is a time-out. The duration passed in is ignored, so the numbers in StorageTiming
  // don't end these waits.
  BurstWaitFn fn() {
    return [this](const DbPtr& held, std::chrono::nanoseconds,
                  const runtime::Channel<DbPtr>& pending) -> Task<std::optional<runtime::ChannelResult<DbPtr>>> {
      const int64_t timestamp = TimestampFuncs::timestamp(held);
      // Recorded before the select, so ExpireWhenHolding can see which database this wait is
      // about.
      held_.Update([timestamp](const std::vector<int64_t>& seen) {
        auto more = seen;
        more.push_back(timestamp);
        return more;
      });
      auto received = pending.OnReceive();
      auto expired = expiry_.OnReceive();
      // The winner is the position in the argument list: 0 for a pending database, 1 for the
      // expiry. Swapping the arguments would swap the meaning of the check below.
      const int winner = co_await runtime::Select(received, expired);
      if (winner == 1) co_return std::nullopt;
      co_return std::move(received.result());
    };
  }
  // Waits until the loop waits holding the database at `timestamp`, then lets that wait time out.
  Task<void> ExpireWhenHolding(int64_t timestamp) {
    // Only the newest wait counts. With waits seen at 0, 1 and 2, a call for 2 goes on, while a
    // call for 1 keeps waiting.
    auto holding = [timestamp](const std::vector<int64_t>& seen) { return !seen.empty() && seen.back() == timestamp; };
    co_await held_.Watch().First(holding);
    co_await expiry_.Send(true);
  }
  std::vector<int64_t> held() const { return held_.Get(); }

 private:
  runtime::StateVar<std::vector<int64_t>> held_{std::vector<int64_t>{}};
  runtime::Channel<bool> expiry_;
};

// A maximum delay that real time never reaches in a test.
constexpr int64_t kNever = 3'600'000;

// Blocks the calling thread until the transactor scope has ended, which is why test bodies may
// capture locals by reference and the checks after it see final values.
template <class F>
void InKernel(F body) {
  RecordingFactory::get();
  TransactorOptions options;
  options.middleware = std::make_shared<const Registering>();
  runtime::RunBlocking([&]() -> Task<void> { co_await TransactorFuncs::withTransactor(options, body); },
                       runtime::Context(runtime::dispatchers::Default()));
}

LoadSnapshotFn LoadNothing() {
  return []() -> Task<std::optional<DurableSnapshot>> { co_return std::nullopt; };
}
ApplySnapshotFn ApplyNothing() {
  return [](DbContext&, const DurableSnapshot&) {};
}

// Creates the account on first use and renames it afterwards, always under storage key "K" on
// creation. The timestamp is read after the change, so it belongs to this change only while nobody
// else changes the database. The parameters are references: await the task in the expression that
// makes it, or temporary strings die too early.
Task<int64_t> ChangeAccount(const std::string& uid, const std::string& name) {
  co_await ChangeFuncs::change([&](const ChangeScope& s) {
    auto e = EntityAttributeFuncs::entity(s.context(), Durable().Id, Value(uid));
    if (e) {
      ChangeScopeFuncs::set(s, *e, AccountType::get().name, name);
    } else {
      NewAccount(s, name, uid, Key("K"));
    }
  });
  co_return TimestampFuncs::timestamp(ChangeFuncs::lastKnownDb(*co_await TransactorFuncs::transactor()));
}

TEST(StorageLoop, OneSaveForABurstNoneForOtherChangesAndALastSave) {
  Saves saves;
  HandTimer timer;
  const StorageTiming timing{100, kNever, timer.fn()};
  int64_t lastRelevant = 0;
  int64_t other = 0;
  int64_t marker = 0;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    // The first wait holds the start database, timestamp 0; letting it expire produces the
    // start-up save.
    co_await timer.ExpireWhenHolding(0);
    co_await saves.AwaitDone(1);  // the save after start-up
    // The first pass creates the account as "n0", the other four rename it up to "n4": five
    // relevant changes, of which only the last timestamp should be saved.
    for (int i = 0; i < 5; ++i) lastRelevant = co_await ChangeAccount("a", "n" + std::to_string(i));
    // Time passes only once the wait holds the newest change: the whole burst is one save.
    co_await timer.ExpireWhenHolding(lastRelevant);
    co_await saves.AwaitDone(2);
    // Not durable, and another storage's entity: no save. The relevant change after it is the later
    // event: the loop, idle since the last save, would have held the other change first.
    co_await ChangeFuncs::change([](const ChangeScope& s) {
      const auto& l = LabelType::get();
      l.new_(s, [&](EntityBuilder::Target& b) { b.set(l.text, "x"); });
      NewAccount(s, "other", "other-uid", Key("L"));
    });
    other = TimestampFuncs::timestamp(ChangeFuncs::lastKnownDb(*co_await TransactorFuncs::transactor()));
    marker = co_await ChangeAccount("a", "after");
    co_await timer.ExpireWhenHolding(marker);
    co_await saves.AwaitDone(3);
    co_return true;
  };
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    const bool result = co_await StorageLoopFuncs::withStorage<bool>(Key("K"), timing, LoadNothing(), ApplyNothing(), saves.fn(), body);
    EXPECT_TRUE(result);
  });
  // Start-up, burst, the marker, and the last save (of the marker's database).
  EXPECT_EQ(saves.all(), (std::vector<int64_t>{0, lastRelevant, marker, marker}));
  const auto held = timer.held();
  // The loop didn't even begin a wait for the unrelated change.
  EXPECT_EQ(std::count(held.begin(), held.end(), other), 0);
  // One wait for the marker, though it is saved twice: the last save does not go through a burst
  // wait.
  EXPECT_EQ(std::count(held.begin(), held.end(), marker), 1);
  EXPECT_FALSE(saves.overlapped);
  bool lastLine = false;
  for (const auto& line : RecordingFactory::get().take()) {
    // Compared exactly, including the space at the end of the message.
    if (line.message == "last save for StorageKey(storage=K) ") lastLine = true;
  }
  EXPECT_TRUE(lastLine);
}

TEST(StorageLoop, OrderlyStopsSaveLastAndFailuresDoNot) {
  // Expected results: completing gives no exception and one save, cancelling gives an exception
  // and one save, failing gives an exception and no save.
  enum class End { kCompletes, kCancelled, kFails };
  for (const End end : {End::kCompletes, End::kCancelled, End::kFails}) {
    Saves saves;
    HandTimer timer;  // the debounce never ends by itself: only the last save can hold the late change
    int64_t late = -1;
    std::function<Task<bool>()> body = [&]() -> Task<bool> {
      late = co_await ChangeAccount("a", "late");
      // Cancellation counts as an orderly stop for saving, yet it still leaves withStorage as an
      // exception.
      if (end == End::kCancelled) throw runtime::CancellationException("idle exit");
      if (end == End::kFails) throw std::runtime_error("boom");
      co_return true;
    };
    std::exception_ptr failure;
    InKernel([&](Scope, TransactorPtr) -> Task<void> {
      try {
        const StorageTiming timing{5000, kNever, timer.fn()};
        co_await StorageLoopFuncs::withStorage<bool>(Key("K"), timing, LoadNothing(), ApplyNothing(),
                                                     saves.fn(), body);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    EXPECT_EQ(failure != nullptr, end != End::kCompletes);
    if (end == End::kFails) {
      EXPECT_EQ(saves.count(), 0u);
    } else {
      // Asserted before the timestamps are compared, because with no save last() is -1, the same
      // as an unset late.
      ASSERT_EQ(saves.count(), 1u);
      EXPECT_EQ(saves.last(), late);  // holds the late change
    }
  }
}

TEST(StorageLoop, ARunningSaveFinishesAndSavesNeverOverlap) {
  Saves saves;
  // Long enough for the body to make its change and throw while the start-up save is still
  // running.
  saves.duration = 300ms;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    co_await saves.begun.Watch().First([](int n) { return n == 1; });  // the start-up save is running
    co_await ChangeAccount("a", "x");
    throw runtime::CancellationException("shutdown");
  };
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    // The cancellation is expected to come out of withStorage; it is swallowed here so that only
    // the saves are judged.
    try {
      const StorageTiming timing{10, 10000};
      co_await StorageLoopFuncs::withStorage<bool>(Key("K"), timing, LoadNothing(), ApplyNothing(),
                                                   saves.fn(), body);
    } catch (...) {
    }
  });
  // The counter rises after the delay, so a save cut off midway would not be counted.
  EXPECT_EQ(saves.finished.load(), 2);  // the running one, then the last one
  EXPECT_FALSE(saves.overlapped);
}

TEST(StorageLoop, ASteadyStreamStillSaves) {
  Saves saves;
  std::atomic<bool> streaming{true};
  size_t duringStream = 0;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    co_await saves.AwaitDone(1);
    // Leaves the start-up save out of the count.
    const size_t before = saves.count();
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      co_await ChangeAccount("a", std::to_string(i));
      co_await runtime::Delay(30ms);
    }
    // Read while the body is still running, so the last save on the way out can't help to reach
    // the expected number.
    duringStream = saves.count() - before;
    streaming = false;
    co_return true;
  };
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    // Real timing: changes about 30 ms apart keep restarting the 200 ms debounce, so the 400 ms
    // limit has to force the saves. In 1500 ms that allows about three; the check asks for two to
    // leave slack.
    const StorageTiming timing{200, 400};
    co_await StorageLoopFuncs::withStorage<bool>(Key("K"), timing, LoadNothing(), ApplyNothing(), saves.fn(),
                                                 body);
  });
  // The debounce alone would never fire while changes come every 30 ms.
  EXPECT_GE(duringStream, 2u);
}

TEST(StorageLoop, RestoreFailuresAreLoggedOrRaisedUnderTheFailFastMarker) {
  auto& log = RecordingFactory::get();
  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // error travels through the task instead of out of the plain call.
  const LoadSnapshotFn failing = []() -> Task<std::optional<DurableSnapshot>> {
    throw std::runtime_error("unreadable");
    co_return std::nullopt;
  };
  for (const bool failFast : {false, true}) {
    // The recorder is shared between tests, so earlier lines are dropped before counting.
    log.take();
    Saves saves;
    bool ran = false;
    std::function<Task<bool>()> body = [&]() -> Task<bool> {
      ran = true;
      co_return true;
    };
    std::exception_ptr failure;
    InKernel([&](Scope, TransactorPtr) -> Task<void> {
      auto run = [&](Scope) -> Task<void> {
        const StorageTiming timing{50, 1000};
        co_await StorageLoopFuncs::withStorage<bool>(Key("K"), timing, failing, ApplyNothing(), saves.fn(), body);
      };
      try {
        // The marker is passed through the coroutine context, not as an argument. With it, a
        // failed load is raised and the body doesn't run; without it, the failure is logged once
        // and the body runs anyway.
        if (failFast) {
          co_await runtime::WithContext(runtime::Context(FailFastMarker::Instance()), run);
        } else {
          co_await runtime::CoroutineScope(run);
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    EXPECT_EQ(ran, !failFast);
    EXPECT_EQ(failure != nullptr, failFast);
    int errors = 0;
    for (const auto& line : log.take()) {
      if (line.level == "ERROR" && line.message == "couldn't restore state for StorageKey(storage=K)") ++errors;
    }
    EXPECT_EQ(errors, failFast ? 0 : 1);
  }
}

TEST(StorageLoop, AnEmptySnapshotIsStillAppliedInAChange) {
  auto& log = RecordingFactory::get();
  log.take();
  Saves saves;
  int applied = 0;
  // A present but empty snapshot, in contrast to the nullopt that LoadNothing returns.
  const LoadSnapshotFn empty = []() -> Task<std::optional<DurableSnapshot>> { co_return DurableSnapshot::empty(); };
  const ApplySnapshotFn apply = [&](DbContext&, const DurableSnapshot&) { ++applied; };
  std::function<Task<bool>()> body = []() -> Task<bool> { co_return true; };
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    const StorageTiming timing{50, 1000};
    co_await StorageLoopFuncs::withStorage<bool>(Key("K"), timing, empty, apply, saves.fn(), body);
  });
  EXPECT_EQ(applied, 1);
  bool line = false;
  // This message appears for the empty snapshot too: what counts is that a snapshot was loaded,
  // not what it holds.
  for (const auto& l : log.take()) line = line || l.message == "applying non-empty snapshot StorageKey(storage=K)";
  EXPECT_TRUE(line);
}

// Records the names of the spans started under it.
class SpanNames final : public tracing::CompletableSpan {
 public:
  std::vector<std::string> names;
  std::shared_ptr<tracing::CompletableSpan> StartChild(const tracing::SpanInfo& info) override {
    names.push_back(info.name);
    // Each child gets its own list, so names holds only the direct children and spans nested
    // deeper don't show up in it.
    return std::make_shared<SpanNames>();
  }
  void Complete(const tracing::SpanStatus&) override {}
  std::string Text() const override { return "SpanNames"; }
};

TEST(StorageLoop, RestoreLoadsAndAppliesInsideTheirSpans) {
  auto spans = std::make_shared<SpanNames>();
  int applied = 0;
  const LoadSnapshotFn empty = []() -> Task<std::optional<DurableSnapshot>> { co_return DurableSnapshot::empty(); };
  const ApplySnapshotFn apply = [&](DbContext&, const DurableSnapshot&) { ++applied; };
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    // Puts the recording span in the context, where the spans started by restore attach to it as
    // children.
    const runtime::Context traced(tracing::TracingFuncs::AsContextElement(spans));
    co_await runtime::WithContext(traced, [&]() -> Task<void> { co_await StorageLoopFuncs::restore(Key("K"), empty, apply); });
  });
  EXPECT_EQ(applied, 1);
  // Order matters as well: loading comes first, and the transaction is its sibling, not nested
  // inside it.
  EXPECT_EQ(spans->names, (std::vector<std::string>{"loadSnapshot", "transact snapshot"}));
}

TEST(RelevanceFilter, TracksTheKeyThroughTheNovelty) {
  RecordingFactory::get();
  // The filter keeps state between calls, so the events must be judged in the order in which they
  // happened, each change built on the previous dbAfter. judge returns the database if it matters
  // to this key, otherwise null.
  RelevanceFilter filter(Key("K"));
  auto db = DurableDb();
  EXPECT_EQ(filter.judge(First{db}), db);
  auto add = RunChange(db, [](const ChangeScope& s) { NewAccount(s, "a", "a", Key("K")); });
  EXPECT_EQ(filter.judge(Next{add}), add.dbAfter);
  const EID a = *DBUtilFuncs::lookupOne(*add.dbAfter, Durable().Id.attr(), Value("a"));
  // Only the name changes and the key isn't touched, so this counts because the filter already
  // tracks the entity.
  auto touch = RunChange(add.dbAfter, [&](const ChangeScope& s) {
    ChangeScopeFuncs::set(s, *EntitiesImplFuncs::entity(s.context(), a), AccountType::get().name, "b");
  });
  EXPECT_EQ(filter.judge(Next{touch}), touch.dbAfter);
  // Losing the key is itself relevant, since what was saved under "K" no longer matches; after
  // this the entity is dropped from the tracked set.
  auto unkey = RunChange(touch.dbAfter, [&](const ChangeScope& s) {
    ChangeScopeFuncs::setOptional(s, *EntitiesImplFuncs::entity(s.context(), a), Durable().StorageKeyAttr, std::nullopt);
  });
  EXPECT_EQ(filter.judge(Next{unkey}), unkey.dbAfter);
  // The same kind of change as the earlier rename, but now of an untracked entity, so it yields
  // null.
  auto after = RunChange(unkey.dbAfter, [&](const ChangeScope& s) {
    ChangeScopeFuncs::set(s, *EntitiesImplFuncs::entity(s.context(), a), AccountType::get().name, "c");
  });
  EXPECT_EQ(filter.judge(Next{after}), nullptr);
  EXPECT_FALSE(filter.tracked().contains(a));
}

}  // namespace
}  // namespace quill::kernel::testing
