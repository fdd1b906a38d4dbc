// Many tasks on real thread pools, to shake out races (run under ThreadSanitizer too).

#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;

Context Pool() {
  // Built on the first call and shared by the tests in this file that use it, so its four threads
  // are not started anew for each of them.
  static DispatcherPtr pool = MakeThreadPool(4, "stress-pool");
  return Context(pool);
}

TEST(StressTest, ManyChildrenAllFinishBeforeTheScope) {
  std::atomic<int> done{0};
  RunBlocking(
      [&]() -> Task<void> {
        co_await CoroutineScope([&](Scope scope) -> Task<void> {
          for (int i = 0; i < 5000; ++i) {
            scope.Launch([&]() -> Task<void> {
              // Sends each child back through the pool once before it counts, so children overlap
              // and many are unfinished when the scope's body returns.
              co_await Yield();
              done.fetch_add(1);
            });
          }
          co_return;
        });
        EXPECT_EQ(done.load(), 5000);
      },
      Pool());
}

TEST(StressTest, ManyProducersAndConsumersLoseNothing) {
  for (int capacity : {kRendezvous, 16, kUnlimited}) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    RunBlocking(
        [&](Scope scope) -> Task<void> {
          Channel<int> ch(capacity);
          std::vector<JobPtr> jobs;
          for (int p = 0; p < kProducers; ++p) {
            jobs.push_back(scope.Launch([ch, p]() -> Task<void> {
              // Each producer has its own range: producer 3 sends 6000 to 7999. Together the four
              // send every number from 0 to 7999 once.
              for (int i = 0; i < kPerProducer; ++i) co_await ch.Send(p * kPerProducer + i);
            }));
          }
          std::vector<JobPtr> consumers;
          for (int c = 0; c < 4; ++c) {
            consumers.push_back(scope.Launch([&, ch]() -> Task<void> {
              while (true) {
                auto r = co_await ch.ReceiveCatching();
                if (r.IsClosed()) co_return;
                sum.fetch_add(r.Value());
                count.fetch_add(1);
              }
            }));
          }
          // The order matters. Closing before the producers are done could make a Send meet a
          // closed channel, and joining the consumers before closing would wait for ever, since
          // they leave their loop only on a closed result.
          for (auto& job : jobs) co_await Join(job);
          ch.Close();
          for (auto& job : consumers) co_await Join(job);
        },
        Pool());
    // With n = 8000 the sum must be 8000 * 7999 / 2 = 31996000. The count finds a lost or repeated
    // element, and the sum also finds one loss hidden by one repeat.
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << capacity;
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << capacity;
  }
}

TEST(StressTest, SelectOverTwoBusyChannelsTakesEveryElementOnce) {
  constexpr int kPerChannel = 3000;
  std::atomic<int> from_a{0}, from_b{0};
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        Channel<int> a(4), b;
        scope.Launch([a]() -> Task<void> {
          for (int i = 0; i < kPerChannel; ++i) co_await a.Send(i);
          a.Close();
        });
        scope.Launch([b]() -> Task<void> {
          for (int i = 0; i < kPerChannel; ++i) co_await b.Send(i);
          b.Close();
        });
        bool a_open = true, b_open = true;
        while (a_open || b_open) {
          auto ra = a.OnReceive();
          auto rb = b.OnReceive();
          std::vector<SelectClause*> clauses;
          // A closed channel is left out of later rounds. Its receive would be ready each time
          // with a closed result and could be picked again and again.
          if (a_open) clauses.push_back(&ra);
          if (b_open) clauses.push_back(&rb);
          const int which = co_await Select(clauses);
          auto& clause = *static_cast<ReceiveClause<int>*>(clauses[which]);
          // The index counts within this round's vector: once `a` is closed, index 0 means `b`. So
          // the channel is told by the clause's address. The cast above holds because only receive
          // clauses are put in.
          const bool is_a = &clause == &ra;
          if (clause.result().IsClosed()) {
            (is_a ? a_open : b_open) = false;
          } else {
            (is_a ? from_a : from_b).fetch_add(1);
          }
        }
      },
      Pool());
  EXPECT_EQ(from_a.load(), kPerChannel);
  EXPECT_EQ(from_b.load(), kPerChannel);
}

// Two tasks that each select over a send to the other and a receive from the other find each
// other's waits in both channels at once; every round must still pair up exactly once.
TEST(StressTest, CrossedSelectsOverTwoChannelsPairUpEveryRound) {
  constexpr int kRounds = 3000;
  std::atomic<int> sent{0}, received{0};
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        Channel<int> ab, ba;
        auto side = [&](Channel<int> out, Channel<int> in) -> Task<void> {
          for (int i = 0; i < kRounds; ++i) {
            // Index 0 is the send. A pairing is one side's send and the other side's receive, so
            // each round adds one to both counters and moves both tasks on together: 3000 sent,
            // 3000 received.
            auto send = out.OnSend(i);
            auto receive = in.OnReceive();
            (co_await Select(send, receive) == 0 ? sent : received).fetch_add(1);
          }
        };
        // Copies `side` and the channels into the task, because this body returns at once and its
        // locals can be gone while the tasks still run.
        scope.Launch([=]() -> Task<void> { co_await side(ab, ba); });
        scope.Launch([=]() -> Task<void> { co_await side(ba, ab); });
        co_return;
      },
      Pool());
  EXPECT_EQ(sent.load() + received.load(), 2 * kRounds);
  EXPECT_EQ(sent.load(), received.load());
}

TEST(StressTest, CancellingAScopeEndsEveryKindOfWait) {
  std::atomic<int> cancelled{0};
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        Channel<int> in, out;  // nobody sends to `in` or receives from `out`
        Mutex mutex;
        // Held for the whole test, so that the tasks calling Lock have to wait.
        co_await mutex.Lock();
        StateVar<int> state(0);
        auto group = MakeScope(scope.context(), JobKind::kFailing);
        // Started undispatched, each task has registered its wait by the time Launch returns.
        for (int i = 0; i < 400; ++i) {
          group.Launch([&, in, out, i]() -> Task<void> {
            try {
              // Spreads the 400 tasks evenly, 80 to each kind of wait. None of the waits can end
              // by itself in the time the test takes: the state stays 0 and its predicate asks for
              // more.
              switch (i % 5) {
                case 0: co_await in.Receive(); break;
                case 1: co_await out.Send(i); break;
                case 2: co_await Delay(1h); break;
                case 3: co_await mutex.Lock(); break;
                case 4: co_await state.Watch().First([](int v) { return v > 0; }); break;
              }
            } catch (const CancellationException&) {
              cancelled.fetch_add(1);
            }
          }, Start::kUndispatched);
        }
        group.job()->Cancel();
        group.job()->Complete();
        // Waits until every task has left its wait, which makes the count final. The mutex is
        // unlocked only after that, so no task can get the lock in place of its cancellation.
        co_await Join(group.job());
        mutex.Unlock();
      },
      Pool());
  EXPECT_EQ(cancelled.load(), 400);
}

TEST(StressTest, MutexSerializesCriticalSections) {
  int counter = 0;  // guarded by the async mutex only
  RunBlocking(
      [&]() -> Task<void> {
        Mutex mutex;
        co_await CoroutineScope([&](Scope scope) -> Task<void> {
          for (int t = 0; t < 8; ++t) {
            scope.Launch([&]() -> Task<void> {
              for (int i = 0; i < 500; ++i) {
                co_await mutex.WithLock([&]() -> Task<void> {
                  // Reading, yielding and then writing leaves a wide gap. If two tasks were in
                  // here together, both could read the same number and one step would be lost; 8
                  // tasks with 500 rounds must give exactly 4000.
                  const int seen = counter;
                  co_await Yield();
                  counter = seen + 1;
                });
              }
            });
          }
          co_return;
        });
      },
      Pool());
  EXPECT_EQ(counter, 4000);
}

TEST(StressTest, OneFailureAmongManyCancelsTheRestAndIsRethrown) {
  std::atomic<int> finished{0};
  EXPECT_THROW(RunBlocking(
                   [&]() -> Task<void> {
                     co_await CoroutineScope([&](Scope scope) -> Task<void> {
                       for (int i = 0; i < 1000; ++i) {
                         scope.Launch([&, i]() -> Task<void> {
                           if (i == 500) throw quill::util::IllegalStateException("one");
                           // These are real pool threads, so the test ends promptly only if the
                           // failure of task 500 cuts the delays short. The counter after it must
                           // stay 0.
                           co_await Delay(1h);
                           finished.fetch_add(1);
                         });
                       }
                       co_return;
                     });
                   },
                   Pool()),
               quill::util::IllegalStateException);
  EXPECT_EQ(finished.load(), 0);
}

TEST(StressTest, StateWatcherSeesAnIncreasingSequenceEndingWithTheLastValue) {
  constexpr int kLast = 5000;
  std::vector<int> seen;
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        StateVar<int> state(0);
        auto watcher = scope.Async([&]() -> Task<void> {
          // The predicate doubles as the recorder and ends the watch at the last value. Only the
          // watcher writes `seen`, and the test reads it after RunBlocking has returned, so the
          // vector needs no lock.
          co_await state.Watch().First([&](int v) {
            seen.push_back(v);
            return v == kLast;
          });
        });
        // The writer runs on a different pool from the watcher, so the two race. The watcher may
        // skip values, but not the last one, or it would not end.
        co_await WithContext(Context(dispatchers::Default()), [&]() -> Task<void> {
          for (int i = 1; i <= kLast; ++i) state.Set(i);
          co_return;
        });
        co_await watcher.Await();
      },
      Pool());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLast);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Sorted and without equal neighbours means strictly increasing: 0, 7, 5000 passes, while 0, 7,
  // 7, 5000 is sorted but fails here.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace quill::runtime
