// The uniqueness middleware in a real kernel: a second holder of a unique value is refused, the
// holder may assert it again, and the change's context comes back after the inner step.

#include "kernel/rebase/uniqueness_middleware.h"
#include "kernel/transactor/tests/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::testing;
using quill::runtime::Scope;
using quill::runtime::Task;
using tendrildb::ChangeScope;

// Two stages: three changes run through a kernel that has the middleware installed, then
// performChange called directly on a plain database, where the context can be compared before,
// during and after the inner step.
TEST(UniquenessEnforcingMiddleware, RefusesASecondHolderAndRestoresTheContext) {
  const auto& uniqueness = rebase::UniquenessEnforcingMiddleware::Instance();
  InKernel(
      [&](Scope, TransactorPtr t) -> Task<void> {
        tendrildb::EntityPtr ada;
        // Makes "ada" a held value before the cases run; the entity is kept so that the second
        // case can assert the name on the holder itself.
        co_await ChangeFuncs::change([&](const ChangeScope& s) { ada = NewItem(s, "ada"); });
        struct Case {
          const char* what;
          std::function<void(const ChangeScope&)> body;
          bool refused;
        };
        const Case cases[] = {
            {"another entity takes the held value", [](const ChangeScope& s) { NewItem(s, "ada"); }, true},
            {"the holder asserts it again", [&](const ChangeScope& s) { s.set(*ada, ItemType::get().name, "ada"); }, false},
            {"a new value", [](const ChangeScope& s) { NewItem(s, "bea"); }, false},
        };
        for (const auto& c : cases) {
          // The timestamp shows whether a change landed: an accepted one moves it from before to
          // before + 1, a refused one must leave it at before.
          const int64_t before = TimestampFuncs::timestamp(t->dbSource()->latest());
          bool refused = false;
          try {
            co_await ChangeFuncs::change(c.body);
          } catch (const tendrildb::TxValidationException&) {
            refused = true;
          }
          EXPECT_EQ(refused, c.refused) << c.what;
          EXPECT_EQ(TimestampFuncs::timestamp(t->dbSource()->latest()), before + (c.refused ? 0 : 1)) << c.what;
        }
      },
      Options(uniqueness));

  // Outside a kernel: the pipeline holds the wrapper only while the inner step runs.
  const auto db = tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), 1, false, [](const ChangeScope& s) {
                    s.register_(ItemType::get());
                  }).dbAfter;
  // One round lets the inner step return, the other makes it throw, so both ways out of
  // performChange are covered.
  for (const bool fails : {false, true}) {
    tendrildb::ChangeFuncs::change(db, 1, false, [&](const ChangeScope& s) {
      const auto before = tendrildb::MutOf(s.context());
      tendrildb::MutPtr inside;
      // The exception is caught inside the change body, so the outer change goes on and the
      // expectations below run in the failing round too.
      try {
        uniqueness->performChange(s, [&](const ChangeScope& inner) {
          inside = tendrildb::MutOf(inner.context());
          if (fails) throw quill::util::IllegalStateException("inner");
        });
      } catch (const quill::util::IllegalStateException&) {
      }
      EXPECT_NE(inside, before);
      EXPECT_EQ(tendrildb::MutOf(s.context()), before);
    });
  }
}

}  // namespace
