// The kernel end to end: numbering and timestamps, the ordering readers rely on, cancellation around
// the hand-over, the two request lanes, the kernel thread, shutdown and the slow-change report.

#include "kernel/transactor/kernel_types.h"
#include "kernel/transactor/tests/test_support.h"
#include "kernel/tendrildb/entity_access.h"
#include "kernel/tendrildb/mutable_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>


namespace {

using namespace quill::kernel;
using namespace quill::kernel::testing;
using namespace std::chrono_literals;
using quill::runtime::Scope;
using quill::runtime::Task;
using tendrildb::Change;
using tendrildb::ChangeScope;

int64_t LatestTs(const TransactorPtr& t) { return TimestampFuncs::timestamp(t->dbSource()->latest()); }
int64_t NewestTs(const TransactorPtr& t) {
  const auto event = TransactorFuncs::newestEvent(*t);
  if (const auto* c = std::get_if<SequentialChange>(&*event)) return c->timestamp;
  if (const auto* i = std::get_if<Init>(&*event)) return i->timestamp;
  return -1;
}

// Holds the kernel thread inside a change until released.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  quill::runtime::CompletableDeferred<void> entered;
  tendrildb::ChangeBody Body() {
    return [this](const ChangeScope&) {
      entered.Complete();
      released.wait();
    };
  }
  Task<void> WaitEntered() { co_await entered.Await(); }
};

TEST(Transactor, NumbersChangesAndTimestampsAcrossFailures) {
  Recorded().Take();
  enum Outcome { kApplied, kFails, kCancels };
  const Outcome steps[] = {kApplied, kFails, kApplied, kCancels, kApplied};
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    EXPECT_EQ(LatestTs(t), 0);
    EXPECT_TRUE(std::holds_alternative<Init>(*TransactorFuncs::newestEvent(*t)));
    int64_t applied = 0;
    int step = 0;
    for (const Outcome outcome : steps) {
      ++step;
      std::exception_ptr failure;
      try {
        co_await ChangeFuncs::change([&](const ChangeScope& s) {
          NewItem(s, "i" + std::to_string(step));
          if (outcome == kFails) throw quill::util::IllegalStateException("boom");
          if (outcome == kCancels) throw quill::runtime::CancellationException("stop");
        });
      } catch (...) {
        failure = std::current_exception();
      }
      if (outcome == kApplied) ++applied;
      EXPECT_EQ(failure != nullptr, outcome != kApplied) << step;
      if (outcome != kApplied) {
        EXPECT_EQ(MessageOf(failure), outcome == kFails ? "boom" : "stop") << step;
      }
      EXPECT_EQ(LatestTs(t), applied) << step;
      EXPECT_EQ(NewestTs(t), applied) << step;
      EXPECT_EQ(TimestampFuncs::currentTimestamp(), applied) << step;
    }
    const auto errors = Recorded().Messages("ERROR");
    EXPECT_EQ(errors, std::vector<std::string>{TransactorFuncs::text(*t) + " change has failed"});
    EXPECT_EQ(TransactorFuncs::text(*t), "Kernel@" + TransactorFuncs::kernelId(*t).toString());
    EXPECT_EQ(t->dbSource()->debugName(), "kernel " + TransactorFuncs::kernelId(*t).toString());
  });
}

TEST(Transactor, SourceIsSetBeforeTheBroadcastAndBothBeforeTheSubmitterResumes) {
  constexpr int kTasks = 8, kChanges = 6;
  std::atomic<int> broadcastViolations{0}, submitterViolations{0}, seen{0};
  quill::runtime::CompletableDeferred<void> allSeen;
  InKernel([&](Scope scope, TransactorPtr t) -> Task<void> {
    // Collects on the kernel thread as the loop emits.
    auto watch = [&, t]() -> Task<void> {
      co_await TransactorFuncs::changeFlow(*t).Collect([&](TransactorEvent e) {
        if (const auto* c = std::get_if<SequentialChange>(&e)) {
          if (LatestTs(t) < c->timestamp) ++broadcastViolations;
          if (TimestampFuncs::timestamp(c->change.dbAfter) != c->timestamp) ++broadcastViolations;
          if (++seen == kTasks * kChanges) allSeen.Complete();
        }
      });
    };
    auto watcher = scope.Launch(watch, quill::runtime::LaunchOptions(quill::runtime::Context(quill::runtime::dispatchers::Unconfined()),
                                                                     quill::runtime::Start::kUndispatched));
    co_await quill::runtime::CoroutineScope([&](Scope inner) -> Task<void> {
      for (int i = 0; i < kTasks; ++i) {
        auto submit = [&, t, i]() -> Task<void> {
          for (int j = 0; j < kChanges; ++j) {
            const int64_t mine = co_await ChangeFuncs::change([&](const ChangeScope& s) {
              NewItem(s, std::to_string(i) + "/" + std::to_string(j));
              return TimestampFuncs::currentTimestamp() + 1;
            });
            if (LatestTs(t) < mine || NewestTs(t) < mine || TimestampFuncs::timestamp(ChangeFuncs::db()) < mine) {
              ++submitterViolations;
            }
          }
        };
        inner.Launch(submit);
      }
      co_return;
    });
    EXPECT_EQ(LatestTs(t), kTasks * kChanges);
    co_await allSeen.Await();
    watcher->Cancel();
  });
  EXPECT_EQ(broadcastViolations, 0);
  EXPECT_EQ(submitterViolations, 0);
}

// A request reaches the loop through the mailbox while the loop watches for one and through the
// background lane otherwise (the first one, or one that finds another submitter's request posted): each
// runs once, and a submitter's changes apply in the order it made them.
TEST(Transactor, EveryRequestRunsOnceAndInItsSubmittersOrderWhicheverWayItIsHandedOver) {
  struct Case {
    int tasks;
    int changes;
  };
  for (const Case c : {Case{1, 400}, Case{8, 100}}) {
    Recorded().Take();
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.tasks * c.changes));
    std::atomic<int> outOfOrder{0};
    InKernel([&](Scope, TransactorPtr t) -> Task<void> {
      co_await quill::runtime::CoroutineScope([&](Scope inner) -> Task<void> {
        for (int i = 0; i < c.tasks; ++i) {
          auto submit = [&, t, i]() -> Task<void> {
            int64_t previous = 0;
            for (int j = 0; j < c.changes; ++j) {
              auto body = [&, i, j](const ChangeScope& s) {
                ++runs[static_cast<size_t>(i * c.changes + j)];
                NewItem(s, std::to_string(i) + "/" + std::to_string(j));
              };
              // Odd tasks submit to the kernel itself, even ones through the context's change function.
              int64_t applied;
              if (i % 2 == 1) {
                applied = TimestampFuncs::timestamp((co_await t->changeSuspend(body)).dbAfter);
              } else {
                co_await ChangeFuncs::change(body);
                applied = TimestampFuncs::timestamp(ChangeFuncs::db());
              }
              if (applied <= previous) ++outOfOrder;
              previous = applied;
            }
          };
          inner.Launch(submit);
        }
        co_return;
      });
      EXPECT_EQ(LatestTs(t), c.tasks * c.changes) << c.tasks;
    });
    for (size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << c.tasks << " request " << k;
    EXPECT_EQ(outOfOrder.load(), 0) << c.tasks;
    EXPECT_TRUE(Recorded().Messages("ERROR").empty()) << c.tasks;
  }
}

// A submitter watches for its answer (yielding its CPU only while its request waits to be taken); one
// whose change outlasts the watch suspends and the answer resumes it. Either way it gets its change's
// database or its failure, and the change is applied once or not at all.
TEST(Transactor, ASubmitterGetsItsAnswerWhetherItCameAtOnceOrAfterTheChangeWasHeld) {
  enum Ending { kAtOnce, kHeldThenApplied, kHeldThenFailed };
  struct Case {
    const char* what;
    Ending ending;
  };
  const Case cases[] = {
      {"a change that ends at once", kAtOnce},
      {"a change held until another task releases it", kHeldThenApplied},
      {"a change held, then failing", kHeldThenFailed},
  };
  for (const auto& c : cases) {
    Recorded().Take();
    InKernel([&](Scope scope, TransactorPtr t) -> Task<void> {
      // A first change, so that the second finds the loop watching for requests.
      co_await t->changeSuspend([](const ChangeScope& s) { NewItem(s, "first"); });
      Gate gate;
      // Answers the change's timestamp, or -1 for its failure (caught here, so that it does not end the scope).
      auto submit = [&]() -> Task<int64_t> {
        try {
          const Change change = co_await t->changeSuspend([&](const ChangeScope& s) {
            if (c.ending != kAtOnce) gate.Body()(s);
            if (c.ending == kHeldThenFailed) throw std::runtime_error("refused");
            NewItem(s, "second");
          });
          co_return TimestampFuncs::timestamp(change.dbAfter);
        } catch (const std::runtime_error&) {
        }
        co_return -1;
      };
      auto submitted = scope.Async(submit);
      if (c.ending != kAtOnce) {
        co_await gate.WaitEntered();
        gate.release.set_value();
      }
      const int64_t expected = c.ending == kHeldThenFailed ? -1 : 2;
      EXPECT_EQ(co_await submitted.Await(), expected) << c.what;
      EXPECT_EQ(LatestTs(t), c.ending == kHeldThenFailed ? 1 : 2) << c.what;
    });
  }
}

// However a change made with `change` reaches the kernel and however it ends, its submitter's thread
// then reads a database of the kernel's: the change's (or a newer one) once applied, the one it read
// before (or a newer one) once failed. The submitter and the task that releases a held change share
// one thread, so the release comes only once the submitter has stopped watching for its answer.
TEST(Transactor, AChangesSubmitterReadsTheKernelsDatabaseAfterwardsHoweverTheChangeWent) {
  struct Case {
    const char* what;
    bool held;               // until its submitter has suspended
    bool fails;
    bool behindAHeldChange;  // sent while the kernel holds another change: through the lane
    int64_t reads;           // the timestamp the submitter's thread reads afterwards
  };
  const Case cases[] = {
      {"answered while its submitter watches", false, false, false, 2},
      {"failing while its submitter watches", false, true, false, 1},
      {"held until its submitter has suspended", true, false, false, 2},
      {"held until its submitter has suspended, then failing", true, true, false, 1},
      {"sent while the kernel holds another change", false, false, true, 3},
  };
  for (const auto& c : cases) {
    const auto submitterThread = quill::runtime::SingleThreadDispatcher::Create("submitter");
    InKernel([&](Scope scope, TransactorPtr t) -> Task<void> {
      co_await ChangeFuncs::change([](const ChangeScope& s) { NewItem(s, "first"); });
      Gate gate;
      std::optional<quill::runtime::Deferred<Change>> held;
      if (c.behindAHeldChange) {
        auto hold = [&]() -> Task<Change> { co_return co_await t->changeSuspend(gate.Body()); };
        held.emplace(scope.Async(hold));
        co_await gate.WaitEntered();
      }
      bool failed = false;
      auto submit = [&]() -> Task<int64_t> {
        try {
          co_await ChangeFuncs::change([&](const ChangeScope& s) {
            if (c.held) gate.Body()(s);
            if (c.fails) throw std::runtime_error("refused");
            NewItem(s, "second");
          });
        } catch (const std::runtime_error&) {
          failed = true;
        }
        co_return TimestampFuncs::timestamp(ChangeFuncs::db());
      };
      auto submitted = scope.Async(submit, quill::runtime::Context(submitterThread));
      if (c.held || c.behindAHeldChange) {
        auto release = [&]() -> Task<void> {
          co_await gate.WaitEntered();
          gate.release.set_value();
        };
        co_await scope.Async(release, quill::runtime::Context(submitterThread)).Await();
      }
      EXPECT_EQ(co_await submitted.Await(), c.reads) << c.what;
      EXPECT_EQ(failed, c.fails) << c.what;
      EXPECT_EQ(LatestTs(t), c.reads) << c.what;
      if (held) co_await held->Await();
    });
    submitterThread->Join();
  }
}

// A block small enough travels to the kernel by value and a larger one by reference; each runs once
// and gives its value, whichever way it went.
static_assert(InlineChangeBody::kFits<decltype([p = static_cast<int*>(nullptr), q = static_cast<int*>(nullptr),
                                                 r = static_cast<int*>(nullptr)](const ChangeScope&) {})>);
static_assert(!InlineChangeBody::kFits<decltype([s = std::string()](const ChangeScope&) {})>);
static_assert(!InlineChangeBody::kFits<decltype([a = std::int64_t{0}, b = std::int64_t{0}, c = std::int64_t{0},
                                                  d = std::int64_t{0}](const ChangeScope&) {})>);

void NameItemSecond(const ChangeScope& s) { NewItem(s, "second"); }

TEST(ChangeFuncs, BlocksOfEveryShapeRunOnceAndGiveTheirValue) {
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    int runs = 0;
    const std::string name = "first";
    const int64_t wanted = 7;
    // Small, by value, no value: three words.
    auto small = [&runs, &name, wanted](const ChangeScope& s) {
      ++runs;
      NewItem(s, name + std::to_string(wanted));
    };
    co_await ChangeFuncs::change(small);
    // A plain function.
    co_await ChangeFuncs::change(&NameItemSecond);
    // Small, with a value: two words and the result's.
    auto smallWithAValue = [&runs, wanted](const ChangeScope& s) {
      ++runs;
      return NewItem(s, "third" + std::to_string(wanted));
    };
    const tendrildb::EntityPtr third = co_await ChangeFuncs::change(smallWithAValue);
    // Larger than the inline room, with a value: a text copied in. Blocks that capture by value are
    // named before their co_await (GCC 12, see runtime.h).
    auto copiesItsText = [&runs, text = std::string("fourth")](const ChangeScope& s) {
      ++runs;
      return NewItem(s, text);
    };
    const tendrildb::EntityPtr fourth = co_await ChangeFuncs::change(copiesItsText);
    // Mutable, so by reference: its own count is the one the kernel thread raised.
    int mutableRuns = 0;
    auto countsItsRuns = [&mutableRuns, n = 0](const ChangeScope&) mutable { mutableRuns = ++n; };
    co_await ChangeFuncs::change(countsItsRuns);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(mutableRuns, 1);
    EXPECT_EQ(ItemType::get().name.getValue(*third), "third7");
    EXPECT_EQ(ItemType::get().name.getValue(*fourth), "fourth");
    std::vector<std::string> names;
    for (const auto& item : ItemType::get().all()) names.push_back(ItemType::get().name.getValue(*item));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first7", "fourth", "second", "third7"}));
  });
}

// Whether a block with a result goes by value is decided on what would travel, the block with its
// cell's address: this one's two words would fit the room but its alignment does not.
TEST(ChangeFuncs, AResultBlockAlignedWiderThanTheRoomGoesByReference) {
  struct alignas(16) WideAligned {
    int* runs;
    const char* name;
    tendrildb::EntityPtr operator()(const ChangeScope& s) const {
      ++*runs;
      return NewItem(s, name);
    }
  };
  static_assert(sizeof(WideAligned) + sizeof(void*) <= InlineChangeBody::kCapacity);
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    int runs = 0;
    const WideAligned block{&runs, "wide"};
    const tendrildb::EntityPtr made = co_await ChangeFuncs::change(block);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ItemType::get().name.getValue(*made), "wide");
  });
}

TEST(Transactor, CancellationBeforeTheHandOverWithdrawsAfterItRunsToTheEnd) {
  enum Where { kAlreadyCancelled, kWaitingForRoom, kAfterHandOver };
  struct Case {
    const char* what;
    Where where;
    bool applied;
  };
  const Case cases[] = {
      {"cancelled before submitting", kAlreadyCancelled, false},
      {"cancelled while the full channel makes it wait", kWaitingForRoom, false},
      {"cancelled while its change runs", kAfterHandOver, true},
  };
  for (const auto& c : cases) {
    Recorded().Take();
    std::atomic<bool> ran{false};
    InKernel([&](Scope scope, TransactorPtr t) -> Task<void> {
      Gate gate;
      std::vector<quill::runtime::Deferred<int>> fillers;
      auto mine = [&]() -> Task<int> {
        co_return co_await ChangeFuncs::change([&](const ChangeScope& s) {
          ran = true;
          if (c.where == kAfterHandOver) gate.Body()(s);
          return 1;
        });
      };
      auto block = [&]() -> Task<Change> { co_return co_await t->changeSuspend(gate.Body()); };
      if (c.where == kAlreadyCancelled) {
        auto job = scope.Async(mine, quill::runtime::Start::kLazy);
        job.Cancel();
        EXPECT_THROW(co_await job.Await(), quill::runtime::CancellationException);
        gate.release.set_value();
      } else if (c.where == kWaitingForRoom) {
        auto blocker = scope.Async(block);
        co_await gate.WaitEntered();
        for (int i = 0; i < 32; ++i) {
          auto fill = [t]() -> Task<int> {
            co_await t->changeSuspend([](const ChangeScope&) {});
            co_return 0;
          };
          fillers.push_back(scope.Async(fill, quill::runtime::Start::kUndispatched));  // buffered on return
        }
        auto job = scope.Async(mine, quill::runtime::Start::kUndispatched);  // waits for room on return
        job.Cancel();
        EXPECT_THROW(co_await job.Await(), quill::runtime::CancellationException);
        gate.release.set_value();
        co_await blocker.Await();
        for (auto& f : fillers) co_await f.Await();
      } else {
        auto job = scope.Async(mine);
        co_await gate.WaitEntered();
        job.Cancel();
        gate.release.set_value();
        try {
          co_await job.Await();
        } catch (const quill::runtime::CancellationException&) {
        }
      }
      co_await ChangeFuncs::change([](const ChangeScope&) {});
      const int64_t expected = (c.where == kWaitingForRoom ? 33 : 0) + (c.applied ? 1 : 0) + 1;
      EXPECT_EQ(LatestTs(t), expected) << c.what;
    });
    EXPECT_EQ(ran.load(), c.applied) << c.what;
    EXPECT_TRUE(Recorded().Messages("ERROR").empty()) << c.what;
  }
}

ChangeTaskPtr ReadyTask(tendrildb::ChangeBody f, quill::runtime::CompletableDeferred<Change> result) {
  quill::runtime::CompletableDeferred<void> rendezvous;
  rendezvous.Complete();
  return std::make_shared<const ChangeTask>(
      ChangeTask{std::make_shared<const tendrildb::ChangeBody>(std::move(f)), rendezvous, result, quill::tracing::Span::Noop()});
}

TEST(Transactor, PriorityLaneIsTakenFirstAndLanesHaveTheirCapacities) {
  InKernel([&](Scope scope, TransactorPtr t) -> Task<void> {
    Gate gate;
    std::vector<std::string> order;
    auto block = [&]() -> Task<Change> { co_return co_await t->changeSuspend(gate.Body()); };
    auto blocker = scope.Async(block);
    co_await gate.WaitEntered();
    auto background = [&]() -> Task<Change> {
      co_return co_await t->changeSuspend([&](const ChangeScope&) { order.push_back("background"); });
    };
    auto bg = scope.Async(background, quill::runtime::Start::kUndispatched);  // buffered on return
    quill::runtime::CompletableDeferred<Change> priorityResult;
    EXPECT_TRUE(TransactorFuncs::priorityDispatchChannel(*t)
                    .TrySend(ReadyTask([&](const ChangeScope&) { order.push_back("priority"); }, priorityResult))
                    .IsSuccess());
    gate.release.set_value();
    co_await blocker.Await();
    co_await bg.Await();
    co_await priorityResult.Await();
    EXPECT_EQ(order, (std::vector<std::string>{"priority", "background"}));
  });

  struct Lane {
    const char* name;
    bool priority;
    int capacity;
  };
  for (const Lane lane : {Lane{"priority", true, 1000}, Lane{"background", false, 32}}) {
    InKernel([&](Scope scope, TransactorPtr t) -> Task<void> {
      Gate gate;
      auto block = [&]() -> Task<Change> { co_return co_await t->changeSuspend(gate.Body()); };
      auto blocker = scope.Async(block);
      co_await gate.WaitEntered();
      auto channel = lane.priority ? TransactorFuncs::priorityDispatchChannel(*t) : TransactorFuncs::backgroundDispatchChannel(*t);
      std::vector<quill::runtime::CompletableDeferred<Change>> results;
      int taken = 0;
      while (taken <= lane.capacity) {
        quill::runtime::CompletableDeferred<Change> result;
        if (!channel.TrySend(ReadyTask([](const ChangeScope&) {}, result)).IsSuccess()) break;
        results.push_back(result);
        ++taken;
      }
      EXPECT_EQ(taken, lane.capacity) << lane.name;
      gate.release.set_value();
      co_await blocker.Await();
      for (auto& r : results) co_await r.Await();
      EXPECT_EQ(LatestTs(t), lane.capacity + 1) << lane.name;
    });
  }
}

// The loop claims a request by completing its rendezvous: one its submitter abandoned first is dropped
// with the submitter's cancellation, one already handed over runs.
TEST(Transactor, TheLoopRunsAClaimedRequestAndDropsAnAbandonedOne) {
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    std::vector<std::string> ran;
    auto request = [&](const char* name, bool abandoned) {
      quill::runtime::CompletableDeferred<void> rendezvous;
      if (abandoned) rendezvous.CompleteExceptionally(quill::runtime::MakeError<quill::runtime::CancellationException>("gone"));
      quill::runtime::CompletableDeferred<Change> result;
      auto body = [&ran, name](const ChangeScope&) { ran.push_back(name); };
      EXPECT_TRUE(TransactorFuncs::priorityDispatchChannel(*t)
                      .TrySend(std::make_shared<const ChangeTask>(ChangeTask{std::make_shared<const tendrildb::ChangeBody>(body),
                                                                             rendezvous, result, quill::tracing::Span::Noop()}))
                      .IsSuccess());
      return std::make_pair(rendezvous, result);
    };
    const auto [abandonedRendezvous, abandonedResult] = request("abandoned", true);
    const auto [claimedRendezvous, claimedResult] = request("claimed", false);
    co_await claimedResult.Await();
    EXPECT_TRUE(claimedRendezvous.job()->IsCompleted() && !claimedRendezvous.Failure());
    EXPECT_THROW(co_await abandonedResult.Await(), quill::runtime::CancellationException);
    EXPECT_EQ(ran, (std::vector<std::string>{"claimed"}));
    EXPECT_EQ(LatestTs(t), 1);
  });
}

TEST(Transactor, KernelThreadKeepsItsFullNameAndRefusesABlockingChange) {
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    quill::runtime::ThreadInfo info;
    std::string refused;
    co_await ChangeFuncs::change([&](const ChangeScope&) {
      info = quill::runtime::CurrentThreadInfo();
      try {
        ChangeFuncs::changeBlocking(t, [](const ChangeScope&) {});
      } catch (const quill::util::IllegalStateException& e) {
        refused = *e.message();
      }
    });
    EXPECT_EQ(info.name, "Kernel event loop thread " + TransactorFuncs::kernelId(*t).toString());
    EXPECT_EQ(TransactorFuncs::threadName(*t), info.name);
    EXPECT_TRUE(info.daemon);
    EXPECT_EQ(info.priority, 10);
    EXPECT_NE(refused.find("would wait for itself"), std::string::npos) << refused;
    EXPECT_EQ(LatestTs(t), 1);
  });
}

// Set by a thread-local's destructor, which runs as the kernel thread ends and before it can be joined.
std::atomic<bool> kernel_thread_ended{false};
struct EndOfThread {
  ~EndOfThread() { kernel_thread_ended = true; }
};

TEST(Transactor, KernelThreadHasEndedWhenTheKernelReturns) {
  kernel_thread_ended = false;
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    co_await ChangeFuncs::change([&](const ChangeScope&) {
      thread_local EndOfThread end;
      (void)end;
    });
  });
  EXPECT_TRUE(kernel_thread_ended);
}

// Destroyed with the change whose meta holds it: says on which thread, and that it happened.
struct ReleaseProbe {
  std::atomic<int>* released;
  std::thread::id* releasedOn;
  ~ReleaseProbe() {
    *releasedOn = std::this_thread::get_id();
    released->fetch_add(1);
  }
};

// Every change pushes an event out of a log that keeps one; what it holds is freed on the kernel thread,
// which made it, and all of it before the kernel's use returns, while the kernel object itself is
// still held here. The last event goes when the loop ends.
TEST(Transactor, PushedOutEventsAreFreedOnTheKernelThreadAndAllBeforeTheKernelReturns) {
  for (const int changes : {3, 150}) {
    std::atomic<int> released{0};
    std::vector<std::thread::id> releasedOn(changes);
    std::thread::id kernelThread;
    TransactorPtr kept;
    TransactorOptions options = Options();
    options.logBufferSize = 0;
    InKernel(
        [&](Scope, TransactorPtr t) -> Task<void> {
          kept = t;
          for (int i = 0; i < changes; ++i) {
            auto probe = std::make_shared<ReleaseProbe>(&released, &releasedOn[i]);
            co_await ChangeFuncs::change([&](const ChangeScope& s) {
              kernelThread = std::this_thread::get_id();
              OnComplete(s, [probe](const TransactorPtr&) {});
            });
          }
        },
        options);
    EXPECT_EQ(released.load(), changes) << changes;
    for (int i = 0; i + 1 < changes; ++i) EXPECT_EQ(releasedOn[i], kernelThread) << changes << " " << i;
    EXPECT_TRUE(std::holds_alternative<TheEnd>(*TransactorFuncs::newestEvent(*kept)));
  }
}

TEST(Transactor, ABlockingChangeFromAnotherThreadIsApplied) {
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    Change c;
    std::thread([&] { c = ChangeFuncs::changeBlocking(t, [](const ChangeScope& s) { NewItem(s, "x"); }); }).join();
    EXPECT_EQ(TimestampFuncs::timestamp(c.dbAfter), 1);
    co_return;
  });
}

TEST(Transactor, ShutdownCancelsBufferedRequestsEndsTheBroadcastAndTerminatesTheSource) {
  TransactorPtr kept;
  std::vector<quill::runtime::Deferred<Change>> buffered;
  quill::runtime::Disposable releaseOnStop;
  auto gate = std::make_shared<Gate>();
  auto outside = quill::runtime::MakeScope(quill::runtime::Context(quill::runtime::dispatchers::Default()));
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    kept = t;
    auto block = [t, gate]() -> Task<Change> { co_return co_await t->changeSuspend(gate->Body()); };
    buffered.push_back(outside.Async(block));
    co_await gate->WaitEntered();
    // Undispatched: each request is in the kernel's buffer before Async returns (the buffer has room).
    for (int i = 0; i < 3; ++i) {
      auto submit = [t]() -> Task<Change> { co_return co_await t->changeSuspend([](const ChangeScope&) {}); };
      buffered.push_back(outside.Async(submit, quill::runtime::Start::kUndispatched));
    }
    // The running change ends only once the shutdown has cancelled the loop.
    releaseOnStop = TransactorFuncs::loopJob(*t)->InvokeOnCancelling([gate](std::exception_ptr) {
      gate->release.set_value();
    });
  });
  const auto outcomes = quill::runtime::RunBlocking([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& d : buffered) {
      try {
        co_await d.Await();
        out.push_back("applied");
      } catch (const quill::runtime::CancellationException&) {
        out.push_back("cancelled");
      }
    }
    try {
      co_await kept->changeSuspend([](const ChangeScope&) {});
      out.push_back("applied");
    } catch (const quill::runtime::CancellationException&) {
      out.push_back("cancelled");
    } catch (const std::exception&) {
      out.push_back("refused");
    }
    co_return out;
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"applied", "cancelled", "cancelled", "cancelled", "refused"}));
  EXPECT_TRUE(std::holds_alternative<TheEnd>(*TransactorFuncs::newestEvent(*kept)));
  EXPECT_THROW(kept->dbSource()->latest(), quill::runtime::CancellationException);
}

TEST(Transactor, OnCompleteActionsRunAfterPublishingAndAFailureIsOnlyLogged) {
  Recorded().Take();
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    std::vector<std::string> seen;
    const auto before = tendrildb::DbContext::threadBoundOrNull();
    co_await ChangeFuncs::change([&](const ChangeScope& s) {
      NewItem(s, "done");
      OnComplete(s, [](const TransactorPtr&) { throw quill::util::IllegalStateException("first fails"); });
      OnComplete(s, [&](const TransactorPtr& k) {
        const auto item = ItemType::get().single();
        seen.push_back(ItemType::get().name.getValue(*item));
        seen.push_back(std::to_string(LatestTs(k)));
      });
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"done", "1"}));
    EXPECT_EQ(Recorded().Messages("ERROR"), std::vector<std::string>{"ChangeScope.onComplete action failed"});
    (void)before;
  });
}

TEST(CheckDuration, ThresholdsMessagesAndReporter) {
  InstallLogger();
  struct Case {
    std::chrono::nanoseconds duration;
    bool infoEnabled;
    std::string prefix;  // empty: no line
    int64_t reported;    // -1: not called
  };
  const Case cases[] = {
      {50ms, true, "", -1},
      {50ms + 1ns, true, "Duration: ", 50},
      {120ms + 900us, true, "Duration: ", 120},
      {200ms, true, "Duration: ", 200},
      {200ms + 1ns, true, "Very long change!!! Duration: ", 200},
      {120ms + 900us, false, "", 120},
  };
  for (const auto& c : cases) {
    Recorded().Take();
    Recorded().info = c.infoEnabled;
    int64_t reported = -1;
    std::string spanText;
    SlowChangeReporter reporter = [&](const quill::runtime::Context&, int64_t ms, const std::string& span) {
      reported = ms;
      spanText = span;
    };
    EXPECT_EQ(ChangeFuncs::isSlow(c.duration), c.reported != -1) << c.duration.count();
    ChangeFuncs::checkDuration({}, &reporter, c.duration, quill::tracing::Span::Noop());
    const auto lines = Recorded().Messages("INFO");
    if (c.prefix.empty()) {
      EXPECT_TRUE(lines.empty()) << c.duration.count();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.duration.count();
      EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(", change from: " + quill::tracing::Span::Noop()->Text()), std::string::npos) << lines[0];
      if (c.prefix == "Duration: ") {
        EXPECT_EQ(lines[0].find("Very long"), std::string::npos);
      }
    }
    EXPECT_EQ(reported, c.reported) << c.duration.count();
  }
  Recorded().info = true;
}

TEST(CheckDuration, DurationTexts) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {100ms, "100ms"}, {1500ms, "1.5s"}, {90s, "1m 30s"}, {std::chrono::nanoseconds::max(), "Infinity"}, {250us, "250us"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(DurationText(d), text);
}

// Leaves a wrapper in the change's pipeline after the change function, as a middleware may: the
// timestamp's facts then go through the pipeline's wrappers, which see them.
class LeavesCollectorMiddleware final : public TransactorMiddleware {
 public:
  explicit LeavesCollectorMiddleware(std::vector<tendrildb::Datom>* seen) : seen_(seen) {}
  void initDb(const ChangeScope&) const override {}
  void performChange(const ChangeScope& s, const tendrildb::ChangeBody& next) const override {
    next(s);
    auto* seen = seen_;
    s.context().set(tendrildb::MutableDbFuncs::collectingNovelty(tendrildb::MutOf(s.context()),
                                                                 [seen](const tendrildb::Datom& d) { seen->push_back(d); }));
  }

 private:
  std::vector<tendrildb::Datom>* seen_;
};

TEST(Transactor, EachChangeRetractsTheTimestampAndAssertsTheNext) {
  std::vector<tendrildb::Datom> seenByWrapper;
  struct Case {
    const char* name;
    MiddlewarePtr extra;
  };
  const Case cases[] = {{"plain pipeline", nullptr},
                        {"a wrapper left in the pipeline", std::make_shared<const LeavesCollectorMiddleware>(&seenByWrapper)}};
  const tendrildb::Attribute attr = DbTimestampType::get().timestamp.attr();
  for (const Case& c : cases) {
    seenByWrapper.clear();
    tendrildb::EID ts = 0;
    std::vector<Change> changes;
    InKernel(
        [&](Scope, TransactorPtr t) -> Task<void> {
          {
            const tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(t->dbSource()->latest()));
            ts = DbTimestampType::get().single()->eid();
          }
          changes.push_back(co_await t->changeSuspend([](const ChangeScope& s) { NewItem(s, "a"); }));
          changes.push_back(co_await t->changeSuspend([](const ChangeScope&) {}));
        },
        Options(c.extra));
    ASSERT_EQ(changes.size(), 2u) << c.name;
    for (size_t i = 0; i < changes.size(); ++i) {
      const Change& change = changes[i];
      std::vector<tendrildb::Datom> facts;
      change.novelty->forEach([&](const tendrildb::Datom& d) {
        if (d.eid == ts) facts.push_back(d);
      });
      const int64_t before = static_cast<int64_t>(i);
      ASSERT_EQ(facts.size(), 2u) << c.name << " " << i;
      EXPECT_FALSE(facts[0].added) << c.name;
      EXPECT_EQ(facts[0].value, tendrildb::Value(before)) << c.name;
      EXPECT_TRUE(facts[1].added) << c.name;
      EXPECT_EQ(facts[1].value, tendrildb::Value(before + 1)) << c.name;
      for (const auto& d : facts) EXPECT_EQ(d.attr, attr) << c.name;
      // The retraction names the datom as it was stored before; the new value is stored with the
      // assertion's tx.
      const auto was = change.dbBefore->query(tendrildb::query::GetOne{ts, attr, true});
      const auto stored = change.dbAfter->query(tendrildb::query::GetOne{ts, attr, true});
      ASSERT_TRUE(was.has_value() && stored.has_value()) << c.name;
      EXPECT_EQ(facts[0].tx, was->tx) << c.name;
      EXPECT_EQ(stored->tx, facts[1].tx) << c.name;
      EXPECT_NE(stored->tx, was->tx) << c.name;
      EXPECT_EQ(TimestampFuncs::timestamp(change.dbBefore), before) << c.name;
      EXPECT_EQ(TimestampFuncs::timestamp(change.dbAfter), before + 1) << c.name;
    }
    if (c.extra) {
      // The wrapper saw the two changes' timestamp facts, retraction first.
      std::vector<tendrildb::Value> values;
      for (const auto& d : seenByWrapper) values.push_back(d.value);
      EXPECT_EQ(values, (std::vector<tendrildb::Value>{tendrildb::Value(int64_t{0}), tendrildb::Value(int64_t{1}),
                                                        tendrildb::Value(int64_t{1}), tendrildb::Value(int64_t{2})}));
    }
  }
}

// What a database version shows of the items: each item's name, and whether its name finds it again.
struct ItemsView {
  std::map<tendrildb::EID, std::string> names;
  bool lookupsAgree = true;
  bool operator==(const ItemsView&) const = default;
};

ItemsView ViewOf(const DbPtr& db) {
  const tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  const auto& type = ItemType::get();
  ItemsView view;
  for (const auto& item : type.all()) {
    const std::string name = type.name.getValue(*item);
    view.names[item->eid()] = name;
    const auto found = tendrildb::EntityAttributeFuncs::entity(*db, type.name, name);
    view.lookupsAgree = view.lookupsAgree && found && found->eid() == item->eid();
  }
  return view;
}

// Whether the version shows `view`; a version that can no longer be read does not.
bool ShowsView(const DbPtr& db, const ItemsView& view) {
  try {
    return ViewOf(db) == view;
  } catch (const std::exception&) {
    return false;
  }
}

// A version that something still holds reads exactly as it did when it was published, whatever later
// changes rename, delete or add (reshaping the index nodes it shares with them): held as the source's
// database, as the change a submitter got back, and by a reader on another thread that reads it over
// and over while the later changes are applied.
TEST(Transactor, AHeldVersionReadsAsPublishedWhateverLaterChangesDo) {
  constexpr int kItems = 1100;  // past 32 * 32 ids: three levels of the index's tries
  constexpr int kBatch = 100;
  const auto& type = ItemType::get();
  struct Case {
    const char* name;
    std::function<void(const ChangeScope&, const std::vector<tendrildb::EntityPtr>&, int round)> later;
  };
  const Case cases[] = {
      {"renames", [&](const ChangeScope& s, const std::vector<tendrildb::EntityPtr>& items, int round) {
         for (size_t i = static_cast<size_t>(round); i < items.size(); i += 3) {
           s.set(*items[i], type.name, "renamed " + std::to_string(round) + "/" + std::to_string(i));
         }
       }},
      {"deletions", [&](const ChangeScope& s, const std::vector<tendrildb::EntityPtr>& items, int round) {
         for (size_t i = static_cast<size_t>(round); i < items.size(); i += 5) s.delete_(*items[i]);
       }},
      {"additions", [&](const ChangeScope& s, const std::vector<tendrildb::EntityPtr>&, int round) {
         for (int i = 0; i < kBatch * 4; ++i) NewItem(s, "later " + std::to_string(round) + "/" + std::to_string(i));
       }},
  };
  for (const Case& c : cases) {
    std::vector<tendrildb::EntityPtr> items;
    DbPtr saved;
    std::optional<Change> reported;
    ItemsView published, reportedBefore, reportedAfter, latest;
    std::atomic<bool> done{false};
    std::atomic<int> readerMismatches{0};
    std::promise<void> readerStarted;
    std::thread reader;
    struct Stop {
      std::atomic<bool>& done;
      std::thread& reader;
      ~Stop() {
        done = true;
        if (reader.joinable()) reader.join();
      }
    } stop{done, reader};
    InKernel([&](Scope, TransactorPtr t) -> Task<void> {
      for (int b = 0; b < kItems / kBatch; ++b) {
        co_await ChangeFuncs::change([&](const ChangeScope& s) {
          for (int i = 0; i < kBatch; ++i) items.push_back(NewItem(s, "item " + std::to_string(b * kBatch + i)));
        });
      }
      reported = co_await t->changeSuspend([&](const ChangeScope& s) { s.set(*items[7], type.name, "reported"); });
      saved = t->dbSource()->latest();
      published = ViewOf(saved);
      reportedBefore = ViewOf(reported->dbBefore);
      reportedAfter = ViewOf(reported->dbAfter);
      reader = std::thread([&, held = saved] {
        if (!ShowsView(held, published)) ++readerMismatches;
        readerStarted.set_value();
        while (!done.load()) {
          if (!ShowsView(held, published)) ++readerMismatches;
        }
        if (!ShowsView(held, published)) ++readerMismatches;  // once more after the last change
      });
      readerStarted.get_future().wait();
      for (int round = 0; round < 3; ++round) {
        co_await ChangeFuncs::change([&](const ChangeScope& s) { c.later(s, items, round); });
      }
      latest = ViewOf(t->dbSource()->latest());
      done = true;
      reader.join();
    });
    ASSERT_EQ(published.names.size(), static_cast<size_t>(kItems)) << c.name;
    EXPECT_TRUE(published.lookupsAgree) << c.name;
    EXPECT_EQ(published.names.at(items[7]->eid()), "reported") << c.name;
    EXPECT_EQ(reportedBefore.names.at(items[7]->eid()), "item 7") << c.name;
    EXPECT_EQ(reportedAfter, published) << c.name;
    EXPECT_NE(latest, published) << c.name << ": the later changes changed nothing";
    EXPECT_TRUE(latest.lookupsAgree) << c.name;
    // Every holder, read again after the later changes, shows its version as it was published.
    EXPECT_EQ(ViewOf(saved), published) << c.name;
    EXPECT_EQ(ViewOf(reported->dbAfter), published) << c.name;
    EXPECT_EQ(ViewOf(reported->dbBefore), reportedBefore) << c.name;
    EXPECT_EQ(readerMismatches, 0) << c.name;
  }
}

}  // namespace
