#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;

thread_local std::string current_tenant = "none";

// Binds current_tenant while its task runs.
class TenantElement final : public ThreadContextElement {
 public:
  static constexpr ContextKey kKey{"Tenant"};
  explicit TenantElement(std::string tenant) : tenant_(std::move(tenant)) {}
  const ContextKey* key() const override { return &kKey; }
  std::string Text() const override { return "Tenant(" + tenant_ + ")"; }
  std::any UpdateThreadContext() const override { return std::exchange(current_tenant, tenant_); }
  void RestoreThreadContext(std::any old) const override { current_tenant = std::any_cast<std::string>(old); }

 private:
  std::string tenant_;
};

class OtherElement final : public ContextElement {
 public:
  static constexpr ContextKey kKey{"Other"};
  const ContextKey* key() const override { return &kKey; }
};

TEST(ContextTest, PlusReplacesByKeyAndMinusRemoves) {
  auto a = std::make_shared<TenantElement>("a");
  auto b = std::make_shared<TenantElement>("b");
  auto other = std::make_shared<OtherElement>();
  Context ctx = Context(a) + Context(other);
  EXPECT_EQ(ctx.Get<TenantElement>(), a);
  Context replaced = ctx + Context(b);
  EXPECT_EQ(replaced.Get<TenantElement>(), b);
  EXPECT_EQ(replaced.elements().size(), 2u);
  EXPECT_EQ(ctx.Get<TenantElement>(), a);  // contexts are values
  EXPECT_EQ(replaced.Minus(&TenantElement::kKey).Get<TenantElement>(), nullptr);
  EXPECT_NE(replaced.Text().find("Tenant(b)"), std::string::npos);
}

// An element under a key of its own, optionally re-binding `bound` (its name per key) while applied.
thread_local std::map<const ContextKey*, std::string> bound;
class KeyedElement : public ContextElement {
 public:
  KeyedElement(const ContextKey* key, std::string name) : key_(key), name_(std::move(name)) {}
  const ContextKey* key() const override { return key_; }
  std::string Text() const override { return name_; }

 protected:
  const ContextKey* key_;
  std::string name_;
};
class KeyedThreadElement final : public ThreadContextElement {
 public:
  KeyedThreadElement(const ContextKey* key, std::string name) : key_(key), name_(std::move(name)) {}
  const ContextKey* key() const override { return key_; }
  std::string Text() const override { return name_; }
  std::any UpdateThreadContext() const override { return std::exchange(bound[key_], name_); }
  void RestoreThreadContext(std::any old) const override {
    bound[key_] = std::any_cast<std::string>(old);
    if (bound[key_].empty()) bound.erase(key_);
  }

 private:
  const ContextKey* key_;
  std::string name_;
};

// Contexts grown one element at a time far past the depth at which chains are folded, replacing
// keys (with thread and plain elements alike) on the way, agree at every step with a plain map.
TEST(ContextTest, LongChainsAgreeWithAMapOfTheLatestElementPerKey) {
  std::vector<ContextKey> keys(7, ContextKey{"Keyed"});
  std::map<const ContextKey*, std::shared_ptr<ContextElement>> model;
  std::vector<Context> history{Context()};
  for (int step = 0; step < 40; ++step) {
    const ContextKey* key = &keys[(step * 5) % keys.size()];
    const std::string name = "e" + std::to_string(step);
    std::shared_ptr<ContextElement> element;
    if (step % 3 == 0) {
      element = std::make_shared<KeyedThreadElement>(key, name);
    } else {
      element = std::make_shared<KeyedElement>(key, name);
    }
    model[key] = element;
    // Every other step goes through operator+ with a context of two elements.
    Context next = step % 2 ? history.back().With(element)
                            : history.back() + (Context(std::make_shared<KeyedElement>(key, "hidden")) + Context(element));
    history.push_back(next);

    std::string expected_text = "[";
    std::map<const ContextKey*, std::string> expected_bound;
    for (const auto& [k, e] : model) {
      ASSERT_EQ(next.Find(k), e.get()) << "step " << step;
      ASSERT_EQ(next.FindShared(k), e);
      expected_text += (expected_text.size() > 1 ? ", " : "") + e->Text();
      if (e->AsThreadContextElement()) expected_bound[k] = e->Text();
    }
    ASSERT_EQ(next.elements().size(), model.size());
    ASSERT_EQ(next.Text(), expected_text + "]");
    {
      ThreadContextScope applied(next);
      ASSERT_EQ(bound, expected_bound) << "step " << step;
    }
    ASSERT_TRUE(bound.empty());
  }
  // Earlier values are unchanged.
  EXPECT_EQ(history[1].elements().size(), 1u);
  EXPECT_EQ(history[1].Find(&keys[0])->Text(), "e0");
  // Removing a key from a long chain.
  const Context without = history.back().Minus(&keys[0]);
  EXPECT_EQ(without.Find(&keys[0]), nullptr);
  EXPECT_EQ(without.elements().size(), model.size() - 1);
}

// A task's context holds its job, never the reverse: an element that keeps the job of a task that
// runs under it (as a span description does) is freed with the job once both are done.
struct Holder final : ContextElement {
  static constexpr ContextKey kKey{"Holder"};
  const ContextKey* key() const override { return &kKey; }
  std::vector<JobPtr> jobs;
};
TEST(ContextTest, AnElementHoldingTheJobOfATaskUnderItMakesNoCycle) {
  auto holder = std::make_shared<Holder>();
  std::weak_ptr<Holder> weak_holder = holder;
  std::weak_ptr<Job> weak_job;
  testing::RunTest([&](Scope scope) -> Task<void> {
    auto job = scope.Launch(
        []() -> Task<void> {
          const Context context = co_await CurrentContext();
          context.Get<Holder>()->jobs.push_back(context.job_ptr());
        },
        Context(holder));
    weak_job = job;
    co_await Join(job);
  });
  ASSERT_EQ(holder->jobs.size(), 1u);
  EXPECT_EQ(holder->jobs[0], weak_job.lock());
  holder.reset();
  EXPECT_TRUE(weak_holder.expired());
  EXPECT_TRUE(weak_job.expired());
}

TEST(ContextTest, ThreadElementIsBoundOnEveryResumeAndRestoredOnSuspend) {
  std::vector<std::string> seen;
  std::vector<std::string> outside;
  auto pool = MakeThreadPool(3, "ctx-pool");
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        outside.push_back(current_tenant);
        auto job = scope.Launch(
            [&]() -> Task<void> {
              for (int i = 0; i < 20; ++i) {
                seen.push_back(current_tenant);
                if (i % 2) {
                  co_await Yield();
                } else {
                  co_await Delay(100us);
                }
              }
              seen.push_back(current_tenant);
            },
            Context(std::make_shared<TenantElement>("t1")));
        co_await Join(job);
        outside.push_back(current_tenant);
      },
      Context(pool));
  ASSERT_EQ(seen.size(), 21u);
  for (const auto& s : seen) EXPECT_EQ(s, "t1");
  EXPECT_EQ(outside, (std::vector<std::string>{"none", "none"}));
  EXPECT_EQ(current_tenant, "none");
}

TEST(ContextTest, ElementsAreInheritedByChildrenAndWithContextNests) {
  std::vector<std::string> seen;
  testing::RunTest(
      [&](Scope scope) -> Task<void> {
        seen.push_back(current_tenant);
        co_await WithContext(Context(std::make_shared<TenantElement>("inner")), [&](Scope inner) -> Task<void> {
          seen.push_back(current_tenant);
          co_await Join(inner.Launch([&]() -> Task<void> {
            seen.push_back(current_tenant);
            co_return;
          }));
          co_await Delay(1ms);
          seen.push_back(current_tenant);
        });
        seen.push_back(current_tenant);
        (void)scope;
      },
      Context(std::make_shared<TenantElement>("outer")));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "inner", "inner", "outer"}));
  EXPECT_EQ(current_tenant, "none");
}

TEST(ContextTest, UnconfinedRunsInTheResumingThread) {
  std::string resumed_on;
  auto single = SingleThreadDispatcher::Create("resumer");
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        Channel<int> ch;
        auto job = scope.Launch([&, ch]() -> Task<void> {
          co_await ch.Receive();
          resumed_on = CurrentThreadInfo().name;
        },
                                Context(dispatchers::Unconfined()));
        auto send = [ch]() -> Task<void> { co_await ch.Send(1); };  // named: see runtime.h on GCC 12
        co_await WithContext(Context(single), send);
        co_await Join(job);
      },
      Context(dispatchers::Default()));
  single->Shutdown();
  EXPECT_EQ(resumed_on, "resumer");
}

TEST(ContextTest, UnconfinedRunsNestedWorkAfterTheOuterInOrderEvenPastAFailure) {
  std::vector<std::string> order;
  const auto unconfined = dispatchers::Unconfined();
  const auto outer = [&] {
    unconfined->Dispatch([&] {
      order.push_back("a");
      throw util::IllegalStateException("a broke");
    });
    unconfined->Dispatch([&] {
      order.push_back("b");
      unconfined->Dispatch([&] { order.push_back("c"); });
    });
    order.push_back("outer");
  };
  EXPECT_THROW(unconfined->Dispatch(outer), util::IllegalStateException);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "a", "b", "c"}));
  // The thread is free again: the next dispatch runs at once.
  unconfined->Dispatch([&] { order.push_back("next"); });
  EXPECT_EQ(order.back(), "next");
}

TEST(DispatcherTest, SingleThreadDispatcherNamesItsThreadAndRunsInOrder) {
  auto single = SingleThreadDispatcher::Create("ordered", kMaxThreadPriority);
  std::vector<int> order;
  ThreadInfo info;
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        for (int i = 0; i < 50; ++i) {
          scope.Launch([&, i]() -> Task<void> {
            order.push_back(i);
            info = CurrentThreadInfo();
            co_return;
          });
        }
        co_return;
      },
      Context(single));
  single->Shutdown();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(info.name, "ordered");
  EXPECT_EQ(info.priority, kMaxThreadPriority);
  EXPECT_TRUE(info.daemon);
  EXPECT_TRUE(single->IsShutdown());
}

// A task that outlives everyone else's reference to its pool (as at process exit) frees the pool
// from one of the pool's own threads.
TEST(DispatcherTest, PoolWhoseLastReferenceEndsInItsOwnTaskShutsDown) {
  auto pool = MakeThreadPool(1, "self-release");
  std::promise<void> dropped;
  std::promise<void> released;
  auto dropped_future = dropped.get_future();
  auto released_future = released.get_future();
  pool->Dispatch([keep = pool, &dropped_future, &released]() mutable {
    dropped_future.wait();
    keep.reset();
    released.set_value();
  });
  pool.reset();
  dropped.set_value();
  EXPECT_EQ(released_future.wait_for(10s), std::future_status::ready);
}

// Busy work of a varying length, from nothing to a few hundred microseconds, so that hand-offs find the
// other side spinning for work, parked, and about to park.
void VaryingWork(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  const uint32_t spins = (seed >> 30) == 0 ? (seed >> 8) % 300000 : (seed >> 8) % 2000;
  volatile uint32_t sink = 0;
  for (uint32_t i = 0; i < spins; ++i) sink = sink + i;
}

// Work that bounces between two dispatchers, each hop queued by the other side, all of it run.
TEST(DispatcherTest, HandOffsBetweenTwoDispatchersAreNeverLost) {
  using Factory = std::function<DispatcherPtr()>;
  const Factory single = [] { return SingleThreadDispatcher::Create("hop-single"); };
  const Factory pool = [] { return MakeThreadPool(3, "hop-pool"); };
  const Factory process_pool = [] { return dispatchers::Default(); };
  const std::vector<std::pair<Factory, Factory>> pairs = {{single, process_pool}, {single, single}, {pool, pool}};
  constexpr int kHops = 5000;
  for (const auto& [make_a, make_b] : pairs) {
    const DispatcherPtr sides[2] = {make_a(), make_b()};
    auto done = std::make_shared<std::promise<int>>();  // held by the last hop while it sets it
    auto finished = done->get_future();
    int hops = 0;  // each hop happens after the previous one
    uint32_t seed = 1;
    std::function<void()> hop = [&, done] {
      VaryingWork(seed);
      if (++hops == kHops) {
        done->set_value(hops);
        return;
      }
      sides[hops % 2]->Dispatch(hop);
    };
    sides[0]->Dispatch(hop);
    ASSERT_EQ(finished.wait_for(120s), std::future_status::ready) << sides[0]->Name() << " / " << sides[1]->Name();
    EXPECT_EQ(finished.get(), kHops);
    for (const auto& side : sides) {
      if (auto* s = dynamic_cast<SingleThreadDispatcher*>(side.get())) s->Join();
    }
  }
}

// Every round queues one piece of work per worker, each of which waits until all of the round's have
// started: a pool that woke fewer workers than it has work would never finish a round.
TEST(DispatcherTest, PoolRunsABurstOnAllItsWorkersAtOnce) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 300;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool stuck = false;
  auto pool = MakeThreadPool(kWorkers, "burst-pool");  // joined before the rest goes
  uint32_t seed = 7;
  for (int round = 1; round <= kRounds && !stuck; ++round) {
    for (int i = 0; i < kWorkers; ++i) {
      pool->Dispatch([&, round] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        if (!changed.wait_for(lock, 60s, [&] { return started >= round * kWorkers; })) stuck = true;
        ++finished;
        changed.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return finished == round * kWorkers; })) << "round " << round;
    lock.unlock();
    VaryingWork(seed);
  }
  EXPECT_FALSE(stuck);
}

#if !defined(_WIN32)  // Windows has no asynchronous signals
// A pool's workers keep every signal blocked, so that an asynchronous signal reaches a thread that
// expects it, never a worker in the middle of a task.
TEST(DispatcherTest, PoolWorkersKeepSignalsBlocked) {
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  const DispatcherPtr made = MakeThreadPool(2, "masked-pool");
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));  // the creating thread's mask is kept
  for (const DispatcherPtr& pool : {made, dispatchers::Default(), dispatchers::Blocking()}) {
    std::promise<bool> blocked;
    pool->Dispatch([&blocked] {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      blocked.set_value(sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGCHLD) == 1);
    });
    EXPECT_TRUE(blocked.get_future().get()) << pool->Name();
  }
}
#endif

// Work queued before a dispatcher stops still runs, in order on a single thread.
TEST(DispatcherTest, StoppingRunsTheQueuedWorkFirst) {
  constexpr int kPieces = 5000;
  std::vector<int> order;
  auto single = SingleThreadDispatcher::Create("draining");
  for (int i = 0; i < kPieces; ++i) single->Dispatch([&order, i] { order.push_back(i); });
  single->Join();
  ASSERT_EQ(order.size(), size_t{kPieces});
  for (int i = 0; i < kPieces; ++i) ASSERT_EQ(order[i], i);

  std::atomic<int> ran{0};
  auto pool = MakeThreadPool(3, "draining-pool");
  for (int i = 0; i < kPieces; ++i) pool->Dispatch([&ran] { ran.fetch_add(1); });
  pool.reset();  // the last reference joins the pool
  EXPECT_EQ(ran.load(), kPieces);
}

}  // namespace
}  // namespace quill::runtime
