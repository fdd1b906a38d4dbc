// The mutable source's states, the element's binding on every resume, and the timestamp wait.

#include "kernel/transactor/tests/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::testing;
using quill::runtime::Scope;
using quill::runtime::Task;
using tendrildb::ChangeScope;

// Gives a distinct object over the same index and query cache, so a check by pointer tells it from
// the original although the contents are equal.
DbPtr Copy(const DbPtr& db) { return std::make_shared<const tendrildb::DB>(db->index(), db->queryCache()); }

// Closing without a cause still gives readers a failure to see, and the source can be neither
// closed again with another cause nor set afterwards.
TEST(MutableDbSource, StatesAndFailures) {
  const auto db = tendrildb::DB::EMPTY();
  auto source = MutableDbSource::Create("s", db);
  EXPECT_EQ(source->latest(), db);
  EXPECT_EQ(source->readOnly()->debugName(), "s");
  source->close();
  // The inner lambda turns the throw into an exception_ptr for MessageOf; a null pointer would
  // mean that `latest` returned normally.
  EXPECT_EQ(MessageOf([&] {
              try {
                source->latest();
              } catch (...) {
                return std::current_exception();
              }
              return std::exception_ptr();
            }()),
            "DbSource is terminated");
  // The first close decides the cause: the state still reports the default message, not "second".
  source->close(std::make_exception_ptr(quill::util::Error("second")));
  EXPECT_EQ(MessageOf(std::get<MutableDbSource::Terminated>(source->state()).cause), "DbSource is terminated");
  try {
    source->set(db);
    FAIL();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_EQ(*e.message(), "db source is already terminated");
  }
}

// Checks that a collector gets the current database, skips an equal one, gets a newer one, and
// then fails with the cause given to `close`.
TEST(MutableDbSource, FlowGivesCurrentThenNewerAndEndsWithTheCause) {
  const auto db = tendrildb::DB::EMPTY();
  auto source = MutableDbSource::Create("s", db);
  std::vector<DbPtr> seen;
  quill::runtime::CompletableDeferred<void> sawBoth;
  std::exception_ptr ended;
  quill::runtime::RunBlocking([&]() -> Task<void> {
    Scope scope = co_await quill::runtime::CurrentScope();
    auto watch = [&]() -> Task<void> {
      try {
        co_await source->flow().Collect([&](DbPtr d) {
          seen.push_back(d);
          // Two values are the whole expected sequence, so the second one tells the test that it
          // may close the source.
          if (seen.size() == 2) sawBoth.Complete();
        });
      } catch (...) {
        ended = std::current_exception();
      }
    };
    // The undispatched start runs the collector up to its first suspension before the sets below,
    // so it has already taken `db` as the current value.
    auto job = scope.Launch(watch, quill::runtime::Start::kUndispatched);
    source->set(Copy(db));  // equal to the current one: nothing new
    // Registering ItemType makes the contents differ from `db`, unlike the copy above, so this one
    // has to reach the collector.
    const auto other = tendrildb::ChangeFuncs::change(db, 1, false, [](const ChangeScope& s) { s.register_(ItemType::get()); }).dbAfter;
    source->set(other);
    // Closing before `other` was collected could end the flow with only one value seen.
    co_await sawBoth.Await();
    source->close(std::make_exception_ptr(quill::util::Error("closed")));
    co_await quill::runtime::Join(job);
    EXPECT_EQ(seen, (std::vector<DbPtr>{db, other}));
  });
  EXPECT_EQ(MessageOf(ended), "closed");
}

// Walks one element through three situations: a thread with an explicit context, a thread without
// any, and a source that is closed.
TEST(DbSourceElement, BindsTheNewestOnResumeAndPoisonsAfterClose) {
  const auto db = tendrildb::DB::EMPTY();
  auto source = MutableDbSource::Create("s", db);
  // The second argument is keepExplicitContext; the block below depends on it being true.
  auto element = std::make_shared<DbSourceContextElement>(source->readOnly(), true);
  EXPECT_EQ(element->Text(), "DbSourceContextElement(s)");
  {
    // With keepExplicitContext, a thread bound to a source-less context keeps it.
    auto own = std::make_shared<tendrildb::DbContext>(db);
    tendrildb::ScopedDbContext bound(own);
    auto previous = element->UpdateThreadContext();
    EXPECT_EQ(tendrildb::DbContext::threadBound(), own);
    element->RestoreThreadContext(previous);
    EXPECT_EQ(tendrildb::DbContext::threadBound(), own);
  }
  // The scoped binding is gone with its block, so from here on the element finds an unbound thread
  // and binds a context of its own.
  EXPECT_EQ(tendrildb::DbContext::threadBoundOrNull(), nullptr);
  auto previous = element->UpdateThreadContext();
  EXPECT_EQ(tendrildb::DbContext::threadBound()->impl(), db);
  element->RestoreThreadContext(previous);
  EXPECT_EQ(tendrildb::DbContext::threadBoundOrNull(), nullptr);

  source->close();
  // A closed source does not make the resumption itself throw. The thread gets a poisoned context
  // instead, and the failure shows up at the first read through it.
  previous = element->UpdateThreadContext();
  std::exception_ptr failure;
  try {
    tendrildb::DbContext::threadBound()->impl();
  } catch (...) {
    failure = std::current_exception();
  }
  // The poisoned context is taken off the thread before the checks, so nothing later on this
  // thread reads through it.
  element->RestoreThreadContext(previous);
  EXPECT_EQ(MessageOf(failure), "DBContext is poisoned");
  EXPECT_EQ(CauseMessage(failure), "Failed to obtain latest db snapshot");
}

// A resumption nested in another (two sources) puts back what it found: the outer one's context,
// brought up to its source's newest database, and after the outer one the thread's own binding.
TEST(DbSourceElement, NestedResumptionsPutBackWhatEachFound) {
  const auto db = tendrildb::DB::EMPTY();
  const auto newer = tendrildb::ChangeFuncs::change(db, 1, false, [](const ChangeScope& s) { s.register_(ItemType::get()); }).dbAfter;
  auto outerSource = MutableDbSource::Create("outer", db);
  auto innerSource = MutableDbSource::Create("inner", newer);
  // With keepExplicitContext false, both elements replace the thread's binding, although `own` is
  // an explicit context without a source.
  const DbSourceContextElement outer(outerSource->readOnly(), false);
  const DbSourceContextElement inner(innerSource->readOnly(), false);
  auto own = std::make_shared<tendrildb::DbContext>(db);
  tendrildb::ScopedDbContext bound(own);

  // Each returned state belongs to its own element, and the restores have to run in the reverse
  // order of the updates: inner first, then outer.
  auto outerState = outer.UpdateThreadContext();
  const auto outerContext = tendrildb::DbContext::threadBound();
  EXPECT_EQ(outerContext->impl(), db);
  auto innerState = inner.UpdateThreadContext();
  EXPECT_EQ(tendrildb::DbContext::threadBound()->impl(), newer);
  // The outer source moves on while the inner context is bound, so the outer context can learn of
  // it only when the inner element restores it.
  outerSource->set(newer);
  inner.RestoreThreadContext(innerState);
  // The same context object comes back, now reading `newer`: it is updated in place, not replaced.
  EXPECT_EQ(tendrildb::DbContext::threadBound(), outerContext);
  EXPECT_EQ(outerContext->impl(), newer);
  outer.RestoreThreadContext(outerState);
  EXPECT_EQ(tendrildb::DbContext::threadBound(), own);
  // The thread's own context has no source behind it, so it still reads the database it was made
  // with.
  EXPECT_EQ(own->impl(), db);
}

// An empty context holds neither a source nor a transactor, and both lookups report that as an
// illegal argument.
TEST(DbSourceFuncs, MissingElementsAndCatchUp) {
  EXPECT_THROW(DbSourceFuncs::dbSource({}), quill::util::IllegalArgumentException);
  EXPECT_THROW(DbSourceFuncs::transactor({}), quill::util::IllegalArgumentException);
  InKernel([&](Scope scope, TransactorPtr t) -> Task<void> {
    // A task on a source behind by one change waits for it; one already there returns at once.
    co_await ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(0);
    // Returns the timestamp its thread reads after the wait, which shows that the wait also
    // brought the thread's binding forward.
    auto later = [t]() -> Task<int64_t> {
      co_await ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(2);
      co_return TimestampFuncs::currentTimestamp();
    };
    auto waiting = scope.Async(later);
    co_await ChangeFuncs::change([](const ChangeScope& s) { NewItem(s, "a"); });
    // The first change brings the database to timestamp 1, one short of the awaited 2, so the
    // waiter must still be suspended here.
    EXPECT_FALSE(waiting.IsCompleted());
    co_await ChangeFuncs::change([](const ChangeScope& s) { NewItem(s, "b"); });
    EXPECT_EQ(co_await waiting.Await(), 2);
  });
}

// A source that moves on between handing the awaited database to the wait and the waiter's next
// resumption: the first read of `latest` gives `start`, every one after the wait has begun `newest`.
class SourceThatMovesOn final : public DbSource {
 public:
  SourceThatMovesOn(DbPtr start, DbPtr awaited, DbPtr newest)
      : latest_(std::move(start)), awaited_(std::move(awaited)), newest_(std::move(newest)) {}
  const std::string& debugName() const override { return name_; }
  quill::runtime::Flow<DbPtr> flow() const override {
    // The lambda captures `this`, so the source has to outlive each flow made from it. `latest_`
    // moves before the emit, so the awaited database is already outdated when the collector
    // receives it.
    return quill::runtime::MakeFlow<DbPtr>([this](quill::runtime::FlowCollector<DbPtr>& out) -> Task<void> {
      {
        std::lock_guard lock(mutex_);
        latest_ = newest_;
      }
      co_await out.Emit(awaited_);
    });
  }
  DbPtr latest() const override {
    std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  std::string name_ = "moving";
  mutable std::mutex mutex_;
  // Mutable because `flow` is const in the interface, yet collecting it has to change what
  // `latest` returns.
  mutable DbPtr latest_;
  DbPtr awaited_;
  DbPtr newest_;
};

TEST(DbSourceFuncs, ACatchUpNeverTakesTheThreadBackToAnOlderDatabase) {
  // Filled with the databases at timestamps 0, 1 and 2, taken from a real kernel so that each can
  // be asked for its timestamp.
  std::vector<DbPtr> dbs;
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    dbs.push_back(t->dbSource()->latest());
    for (const char* name : {"a", "b"}) {
      co_await ChangeFuncs::change([&](const ChangeScope& s) { NewItem(s, name); });
      dbs.push_back(t->dbSource()->latest());
    }
  });
  ASSERT_EQ(dbs.size(), 3u);
  auto source = std::make_shared<const SourceThatMovesOn>(dbs[0], dbs[1], dbs[2]);
  const int64_t reading = quill::runtime::RunBlocking([&]() -> Task<int64_t> {
    const quill::runtime::Context bound(std::make_shared<DbSourceContextElement>(source, false));
    co_return co_await quill::runtime::WithContext(bound, [&]() -> Task<int64_t> {
      // Waits for timestamp 1 and is handed dbs[1], while `latest` already gives dbs[2]. Binding
      // the handed database after the newer one would make the read below give 1.
      co_await DbSourceFuncs::catchUp(source, 1);
      co_return TimestampFuncs::timestamp(tendrildb::DbContext::threadBound()->impl());
    });
  });
  EXPECT_EQ(reading, 2);
}

// A change returns once its submitter's thread reads the applied database or a newer one: the applied
// one itself as a rule, a newer one when an interceptor answers an earlier change than the last it ran.
TEST(DbSourceFuncs, AChangeReturnsWithItsThreadReadingTheAppliedDatabaseOrANewerOne) {
  // Runs a second, empty change but answers with the first, so the answered change is one
  // timestamp behind the source when the call returns.
  auto answersTheFirstOfTwo = std::make_shared<ChangeInterceptor>(
      "first of two", [](tendrildb::ChangeBody f, ChangeNext next) -> Task<tendrildb::Change> {
        tendrildb::Change first = co_await next(f);
        co_await next([](const ChangeScope&) {});
        co_return first;
      });
  struct Case {
    const char* name;
    std::shared_ptr<ChangeInterceptor> interceptor;
    // How far one call moves the timestamp. With the interceptor the third call ends at 3 * 2 = 6,
    // without it at 3 * 1 = 3.
    int64_t changesPerCall;
  };
  const Case cases[] = {{"no interceptor", nullptr, 1}, {"answers the first of two", answersTheFirstOfTwo, 2}};
  for (const auto& c : cases) {
    // Each case gets a kernel of its own, so its timestamps start from 0 again.
    InKernel([&](Scope, TransactorPtr t) -> Task<void> {
      const quill::runtime::Context context =
          c.interceptor ? quill::runtime::Context(c.interceptor) : quill::runtime::Context();
      for (int64_t call = 1; call <= 3; ++call) {
        const tendrildb::EntityPtr item = co_await quill::runtime::WithContext(context, [&]() -> Task<tendrildb::EntityPtr> {
          co_return co_await ChangeFuncs::change([&](const ChangeScope& s) { return NewItem(s, "i" + std::to_string(call)); });
        });
        EXPECT_EQ(TimestampFuncs::currentTimestamp(), call * c.changesPerCall) << c.name;
        // Compares pointers: the submitter's thread has to read the very database the source
        // holds, not an equal copy.
        EXPECT_EQ(ChangeFuncs::db(), t->dbSource()->latest()) << c.name;
        EXPECT_EQ(ItemType::get().name.getValue(*item), "i" + std::to_string(call)) << c.name;
      }
    });
  }
}

}  // namespace
