/*
 * Checks the dispatcher resource, the concurrent map, the conditional remove and the per-thread
 * variables through their visible results. The coroutine tests enter through RunBlocking, pass
 * work to a dispatcher or pool, and copy what the tasks observed into locals of the test body,
 * which are asserted after RunBlocking returns. Those locals are captured by reference, so they
 * must outlive the tasks, and counters touched by several threads are atomic. Each test builds its
 * own maps, variables and dispatchers.
 */
#include "kernel/multiplatform/shims/concurrent_map.h"
#include "kernel/multiplatform/shims/dispatchers.h"
#include "kernel/multiplatform/shims/thread_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quill::multiplatform::shims {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using runtime::DispatcherPtr;
using runtime::Task;

TEST(DispatcherShimTest, PrioritiesMapToThePlatformScale) {
  struct Case {
    DispatcherPriority priority;
    int thread_priority;
  };
  for (const Case& c : {Case{DispatcherPriority::HIGH, 10}, Case{DispatcherPriority::NORMAL, 5},
                        Case{DispatcherPriority::LOW, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.priority));
    auto resource = NewSingleThreadDispatcher("transactor", c.priority);
    EXPECT_EQ(resource.name(), "transactor");
    const auto info = runtime::RunBlocking([&]() -> Task<runtime::ThreadInfo> {
      co_return co_await resource.Use([](DispatcherPtr dispatcher) -> Task<runtime::ThreadInfo> {
        // Use runs the block where the caller runs, so only this switch of context puts the probe
        // on the new thread. Without it, the name and priority read would be those of the calling
        // thread.
        co_return co_await runtime::WithContext(Context(dispatcher), []() -> Task<runtime::ThreadInfo> {
          co_return runtime::CurrentThreadInfo();
        });
      });
    });
    EXPECT_EQ(info.name, "transactor");
    EXPECT_EQ(info.priority, c.thread_priority);
    EXPECT_TRUE(info.daemon);
  }
  // The numeric order is pinned too: HIGH is 0 and LOW is 2, the reverse of the thread priorities
  // 10 and 1.
  EXPECT_EQ(static_cast<int>(DispatcherPriority::HIGH), 0);
  EXPECT_EQ(static_cast<int>(DispatcherPriority::LOW), 2);
}

TEST(DispatcherShimTest, UseWaitsForTasksStartedInTheBlockAndShutsDownInEveryCase) {
  // Keeps the dispatcher alive after Use has dropped its own reference, so its shutdown state can
  // still be asked.
  std::shared_ptr<runtime::SingleThreadDispatcher> seen;
  std::atomic<int> ran{0};
  auto resource = NewSingleThreadDispatcher("worker", DispatcherPriority::NORMAL);
  runtime::RunBlocking([&](runtime::Scope) -> Task<void> {
    co_await resource.Use([&](DispatcherPtr dispatcher) -> Task<void> {
      // The downcast is valid because Use creates a SingleThreadDispatcher and hands it over as
      // the base pointer.
      seen = std::static_pointer_cast<runtime::SingleThreadDispatcher>(dispatcher);
      // This is the child scope that Use opens around the block, so tasks launched in it hold Use
      // back until they end. The block itself returns right after the ten launches, while the
      // tasks still have a delay to sit out.
      auto scope = co_await runtime::CurrentScope();
      for (int i = 0; i < 10; ++i) {
        scope.Launch([&]() -> Task<void> {
          co_await runtime::Delay(1ms);
          ran.fetch_add(1);
        },
                     Context(dispatcher));
      }
    });
  });
  EXPECT_EQ(ran.load(), 10);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->IsShutdown());

  bool shut_down_before_failure_arrived = false;
  EXPECT_THROW(runtime::RunBlocking([&]() -> Task<void> {
                 try {
                   co_await resource.Use([&](DispatcherPtr dispatcher) -> Task<void> {
                     seen = std::static_pointer_cast<runtime::SingleThreadDispatcher>(dispatcher);
                     throw quill::util::IllegalStateException("block failed");
                     // Never reached, but it makes the lambda a coroutine, so the exception
                     // travels through the returned Task instead of leaving the call itself.
                     co_return;
                   });
                 } catch (const quill::util::IllegalStateException&) {
                   // Read inside the handler to prove the order: the thread is already shut down
                   // when the failure reaches the caller. The rethrow then lets EXPECT_THROW see
                   // the same exception.
                   shut_down_before_failure_arrived = seen->IsShutdown();
                   throw;
                 }
               }),
               quill::util::IllegalStateException);
  EXPECT_TRUE(shut_down_before_failure_arrived);
}

TEST(ConcurrentMapTest, Operations) {
  ConcurrentHashMap<std::string, int> map;
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(map.Put("a", 1), std::nullopt);
  EXPECT_EQ(map.Put("a", 2), 1);
  // The 3 is dropped and the stored 2 is returned; the Remove below gets 2 back, which confirms it
  // was not overwritten.
  EXPECT_EQ(map.PutIfAbsent("a", 3), 2);
  EXPECT_EQ(map.PutIfAbsent("b", 4), std::nullopt);
  auto keys = map.Keys();  // a live view
  EXPECT_EQ(keys.Size(), 2u);
  EXPECT_EQ(map.Remove("a"), 2);
  EXPECT_EQ(map.Remove("a"), std::nullopt);
  EXPECT_EQ(keys.Size(), 1u);
  EXPECT_FALSE(keys.Contains("a"));
  EXPECT_TRUE(map.ContainsKey("b"));
  // Comparing with a plain vector works because one entry is left; with more, the hash map
  // promises no order.
  EXPECT_EQ(map.Values().ToVector(), std::vector<int>{4});
  map.Clear();
  EXPECT_EQ(map.Entries().Size(), 0u);
}

TEST(ConcurrentMapTest, NullKeysAndValuesAreRefused) {
  ConcurrentHashMap<std::string, std::shared_ptr<int>> map;
  EXPECT_THROW(map.Put("a", nullptr), quill::util::IllegalArgumentException);
  EXPECT_THROW(map.PutIfAbsent("a", nullptr), quill::util::IllegalArgumentException);
  // Here the null is known only once compute has run; it is refused before the insert, so the key
  // stays absent.
  EXPECT_THROW(map.ComputeIfAbsent("a", [](const std::string&) { return std::shared_ptr<int>(); }),
               quill::util::IllegalArgumentException);
  EXPECT_TRUE(map.IsEmpty());
}

TEST(ConcurrentMapTest, ComputeIfAbsentRunsOncePerKeyUnderContention) {
  ConcurrentHashMap<int, int> map;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        // Eight threads make 800 calls for 100 keys. Threads that miss the same key together queue
        // for the exclusive lock and look again under it, so the first one computes and the others
        // find its value. Compute runs with that lock held, so it must not call back into the map.
        EXPECT_EQ(map.ComputeIfAbsent(k, [&](const int& key) {
          calls.fetch_add(1);
          return key * 2;
        }),
                  k * 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 100);
  EXPECT_EQ(map.Size(), 100u);
}

TEST(RemoveShimTest, RemovesOnlyOnMatchingValue) {
  struct Case {
    const char* name;
    // Empty means the key is absent from the map, while an empty expected stands for a null value.
    std::optional<int> stored;
    std::optional<int> expected;
    bool removed;
  };
  const Case cases[] = {
      {"equal value", 1, 1, true},
      {"different value", 1, 2, false},
      {"null value on absent key", std::nullopt, std::nullopt, true},
      {"value on absent key", std::nullopt, 1, false},
      {"null value on present key", 1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> map;
    if (c.stored) map["k"] = *c.stored;
    EXPECT_EQ(RemoveShim(map, "k", c.expected), c.removed);
    // The key must survive exactly when it was stored and not removed. For the absent key with a
    // null value, removed is true yet there was nothing to erase, so both sides are false.
    EXPECT_EQ(map.count("k") == 1, c.stored.has_value() && !c.removed);
  }
}

TEST(ThreadLocalTest, InitialValuePerThreadAndSetIsPerThread) {
  std::atomic<int> initial_calls{0};
  ThreadLocal<int> counter([&] {
    initial_calls.fetch_add(1);
    return 7;
  });
  EXPECT_EQ(counter.Get(), 7);
  counter.Set(8);
  int other = 0;
  std::thread([&] { other = counter.Get(); }).join();
  std::thread([&] { /* never reads */ }).join();
  EXPECT_EQ(other, 7);
  EXPECT_EQ(counter.Get(), 8);
  // One call for this thread's first read and one for the second thread's; Set does not call it,
  // nor does a thread that never reads.
  EXPECT_EQ(initial_calls.load(), 2);
  ThreadLocal<std::shared_ptr<int>> nullable;
  EXPECT_EQ(nullable.Get(), nullptr);
}

TEST(ThreadLocalTest, KeysCompareByVariableIdentity) {
  ThreadLocal<int> a, b;
  auto ea = AsContextElement(a, 1);
  auto ea2 = AsContextElement(a, 2);
  auto eb = AsContextElement(b, 1);
  EXPECT_EQ(ea->thread_local_key(), ea2->thread_local_key());
  EXPECT_EQ(ea->thread_local_key().Hash(), ea2->thread_local_key().Hash());
  EXPECT_FALSE(ea->thread_local_key() == eb->thread_local_key());
  EXPECT_EQ(ea->key(), ea2->key());
  EXPECT_NE(ea->key(), eb->key());
  EXPECT_EQ(ea->thread_local_key().Text(), "ThreadLocalKey(threadLocal=" + a.Text() + ")");
  EXPECT_EQ(ea->Text(), "ThreadLocal(value=1, threadLocal = " + a.Text() + ")");
  // The first 23 characters end at the comma after null, which leaves out the id of the temporary
  // variable.
  EXPECT_EQ(AsContextElement(ThreadLocal<std::shared_ptr<int>>(), std::shared_ptr<int>())->Text().substr(0, 23),
            "ThreadLocal(value=null,");
  // Context rules: the element is found under its own key only; removing that key empties the context.
  Context context(ea);
  // Both elements made from the same variable share one key address, so the key of ea2 finds ea.
  EXPECT_EQ(context.Find(ea2->key()), ea.get());
  EXPECT_EQ(context.Find(eb->key()), nullptr);
  EXPECT_TRUE(context.Minus(ea->key()).empty());
  EXPECT_FALSE(context.Minus(eb->key()).empty());
  ThreadLocal<int> moved = std::move(a);
  // The move leaves a without state, which the element's constructor rejects before copying it.
  // This has to come last, since a.Text() and a.id() would now dereference null.
  EXPECT_THROW(AsContextElement(a, 1), quill::util::IllegalArgumentException);  // NOLINT: moved-from on purpose
}

TEST(ThreadLocalTest, ElementFollowsTheTaskAcrossThreadsAndRestoresTheThreadsValue) {
  ThreadLocal<std::string> current([] { return std::string("thread default"); });
  auto pool = runtime::MakeThreadPool(3, "tl-pool");
  std::vector<std::string> inside;
  std::atomic<int> wrong_outside{0};
  runtime::RunBlocking(
      [&](runtime::Scope scope) -> Task<void> {
        // Work outside the task on the same threads must see the threads' own values.
        for (int i = 0; i < 50; ++i) {
          pool->Dispatch([&] {
            if (current.Get() != "thread default") wrong_outside.fetch_add(1);
          });
        }
        // The value is spelled as std::string because T is deduced from both arguments, and a bare
        // literal would conflict with the variable's type.
        auto job = scope.Launch(
            [&]() -> Task<void> {
              for (int i = 0; i < 10; ++i) {
                // Needs no lock: one task does all the appending, one step after another, even
                // when it changes threads.
                inside.push_back(current.Get());
                // Each delay suspends the task, which may resume on another pool thread, so the
                // element has to be installed again on resuming and the thread's own value put
                // back on leaving.
                co_await runtime::Delay(200us);
              }
            },
            Context(AsContextElement(current, std::string("task value"))));
        co_await runtime::Join(job);
      },
      Context(pool));
  ASSERT_EQ(inside.size(), 10u);
  for (const auto& v : inside) EXPECT_EQ(v, "task value");
  EXPECT_EQ(wrong_outside.load(), 0);
  EXPECT_EQ(current.Get(), "thread default");
}

}  // namespace
}  // namespace quill::multiplatform::shims
