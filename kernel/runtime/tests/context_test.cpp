#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <any>
#include <future>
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

}  // namespace
}  // namespace quill::runtime
