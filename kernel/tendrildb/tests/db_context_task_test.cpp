// The database context follows a task across threads of a pool, and a context poisoned by a
// cancellation fails reads with a cancellation.

#include "kernel/runtime/errors.h"
#include "kernel/runtime/scope.h"
#include "kernel/tendrildb/db.h"
#include "kernel/tendrildb/db_context.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace tendrildb;
using namespace quill::runtime;
using namespace std::chrono_literals;

TEST(DbContextInTasks, BoundOnEveryResumeAndRestoredAfter) {
  auto context = std::make_shared<DbContext>(DB::Blank());
  std::mutex mutex;
  std::vector<std::shared_ptr<DbContext>> seen;
  std::vector<std::shared_ptr<DbContext>> outside;
  // Kept for the whole process: tearing a pool down while its workers wind down is the runtime's
  // business, not what this test looks at.
  static const auto* pool = new std::shared_ptr<Dispatcher>(MakeThreadPool(3, "db-ctx-pool"));
  RunBlocking(
      [&](Scope scope) -> Task<void> {
        outside.push_back(DbContext::threadBoundOrNull());
        auto job = scope.Launch(
            [&]() -> Task<void> {
              for (int i = 0; i < 10; ++i) {
                {
                  std::lock_guard lock(mutex);
                  seen.push_back(DbContext::threadBoundOrNull());
                }
                if (i % 2) {
                  co_await Yield();
                } else {
                  co_await Delay(100us);
                }
              }
            },
            Context(std::make_shared<DbContextElement>(context)));
        co_await Join(job);
        outside.push_back(DbContext::threadBoundOrNull());
      },
      Context(*pool));
  ASSERT_EQ(seen.size(), 10u);
  for (const auto& s : seen) EXPECT_EQ(s, context);
  EXPECT_EQ(outside, (std::vector<std::shared_ptr<DbContext>>{nullptr, nullptr}));
  EXPECT_EQ(DbContext::threadBoundOrNull(), nullptr);
}

TEST(DbContextInTasks, CancellationPoisonFailsAsACancellation) {
  DbContext context(DB::Blank());
  const auto cause = std::make_exception_ptr(CancellationException("stopped"));
  context.poison(cause);
  try {
    context.impl();
    ADD_FAILURE();
  } catch (const CancellationException& e) {
    EXPECT_STREQ(e.what(), "DBContext is poisoned");
    EXPECT_EQ(e.cause(), cause);
  }
}

}  // namespace
