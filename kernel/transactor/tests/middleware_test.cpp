// Middleware order around a change and in the initial change, a middleware that refuses, and the
// interceptors of a task's context.

#include "kernel/transactor/tests/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::testing;
using quill::runtime::Scope;
using quill::runtime::Task;
using tendrildb::Change;
using tendrildb::ChangeScope;

// Collects the order of events across middlewares and change bodies. Only `Add` takes the mutex;
// the tests read and reset `lines` directly, so they have to do so while no change is in progress.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(s));
  }
};

// Writes a line on each side of the call to `next`, which makes the nesting visible. It keeps a
// reference to the trace, so the trace must outlive it.
class Recording final : public TransactorMiddleware {
 public:
  Recording(std::string name, Trace& trace, bool refuses = false) : name_(std::move(name)), trace_(trace), refuses_(refuses) {}
  void initDb(const ChangeScope&) const override { trace_.Add(name_ + " init"); }
  void performChange(const ChangeScope& s, const tendrildb::ChangeBody& next) const override {
    trace_.Add(name_ + " enters");
    // Refuses before `next`, so neither the inner middlewares nor the body run, and the "leaves"
    // line is missing from the trace.
    if (refuses_) throw quill::util::IllegalStateException(name_ + " refuses");
    next(s);
    trace_.Add(name_ + " leaves");
  }

 private:
  std::string name_;
  Trace& trace_;
  bool refuses_;
};

// Checks `a + b` and a longer chain: the left operand enters first and leaves last, while
// initialization simply runs from left to right.
TEST(Middleware, CombinationsNestLeftOutermostAndInitInOrder) {
  Trace trace;
  auto a = std::make_shared<const Recording>("a", trace), b = std::make_shared<const Recording>("b", trace),
       c = std::make_shared<const Recording>("c", trace);
  struct Case {
    MiddlewarePtr middleware;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {a + b, {"a init", "b init", "a enters", "b enters", "f", "b leaves", "a leaves"}},
      {(a + b) + c, {"a init", "b init", "c init", "a enters", "b enters", "c enters", "f", "c leaves", "b leaves", "a leaves"}},
  };
  for (const auto& cs : cases) {
    // The cases share one trace, so the lines of the previous kernel have to go before the next
    // one starts.
    trace.lines.clear();
    InKernel(
        [&](Scope, TransactorPtr) -> Task<void> {
          // The initial change also ran inside the middleware: drop its enters/leaves.
          std::vector<std::string> init;
          // Keeps the init lines in their order. What remains, together with the lines of the one
          // change below, is the expected list.
          for (const auto& l : trace.lines) {
            if (l.find("init") != std::string::npos) init.push_back(l);
          }
          trace.lines = init;
          co_await ChangeFuncs::change([&](const ChangeScope&) { trace.Add("f"); });
        },
        Options(cs.middleware));
    EXPECT_EQ(trace.lines, cs.expected);
  }
}

// A refusal is tried at two moments: in the initial change, where it keeps the kernel from
// starting, and in a later change, where the kernel has to stay as it was.
TEST(Middleware, ARefusingMiddlewareFailsTheChangeAndKeepsTheDatabase) {
  Trace trace;
  auto refusing = std::make_shared<const Recording>("r", trace, true);
  // The initial change already refuses: the kernel never starts.
  EXPECT_THROW(InKernel([&](Scope, TransactorPtr) -> Task<void> { co_return; }, Options(refusing)), quill::util::IllegalStateException);

  // A middleware that refuses later changes only.
  struct Later final : TransactorMiddleware {
    // Mutable because performChange is const. The count lets the initial change through as call 0
    // and refuses from call 1 on.
    mutable int calls = 0;
    void initDb(const ChangeScope&) const override {}
    void performChange(const ChangeScope& s, const tendrildb::ChangeBody& next) const override {
      if (calls++ > 0) throw quill::util::IllegalStateException("refused");
      next(s);
    }
  };
  InKernel(
      [&](Scope, TransactorPtr t) -> Task<void> {
        bool ran = false;
        EXPECT_THROW(co_await ChangeFuncs::change([&](const ChangeScope&) { ran = true; }), quill::util::IllegalStateException);
        // The refusal comes before `next`, so the submitted body must not have been entered at
        // all.
        EXPECT_FALSE(ran);
        // A refused change uses up no timestamp: the source still holds the initial database.
        EXPECT_EQ(TimestampFuncs::timestamp(t->dbSource()->latest()), 0);
      },
      Options(std::make_shared<const Later>()));
}

// Checks that contexts replace one interceptor by another and that an interceptor may run the
// change more than once.
TEST(Interceptor, IdentityReplacementAndCallingNextTwice) {
  EXPECT_EQ(ChangeInterceptor::Identity()->Text(), "identity");
  auto twice = std::make_shared<ChangeInterceptor>("twice", [](tendrildb::ChangeBody f, ChangeNext next) -> Task<Change> {
    // Passes a copy of `f`, because the second call still needs it; the interceptor below calls
    // `next` once and can move it.
    co_await next(f);
    co_return co_await next(f);
  });
  auto other = std::make_shared<ChangeInterceptor>("other", [](tendrildb::ChangeBody f, ChangeNext next) -> Task<Change> {
    co_return co_await next(std::move(f));
  });
  // Both interceptors sit under the same context key, so the right operand replaces the left one
  // instead of wrapping it.
  const quill::runtime::Context both = quill::runtime::Context(other) + quill::runtime::Context(twice);
  EXPECT_EQ(both.Get<ChangeInterceptor>()->Text(), "twice");
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    int runs = 0;
    const int64_t value = co_await quill::runtime::WithContext(both, [&]() -> Task<int64_t> {
      co_return co_await ChangeFuncs::change([&](const ChangeScope&) {
        ++runs;
        // Makes the two runs distinguishable: the first reads timestamp 0 and returns 1, the
        // second reads 1 and returns 2. The caller gets 2, the value of the last run.
        return TimestampFuncs::currentTimestamp() + 1;
      });
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(TimestampFuncs::timestamp(t->dbSource()->latest()), 2);
  });
}

// Takes away first the whole kernel context, then only the source, since the two absences fail at
// different moments.
TEST(Change, NeedsAKernelAndASource) {
  InstallLogger();
  EXPECT_THROW(quill::runtime::RunBlocking([]() -> Task<int> {
                 co_return co_await ChangeFuncs::change([](const ChangeScope&) { return 1; });
               }),
               quill::util::IllegalArgumentException);
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    bool ran = false;
    auto withoutSource = [&]() -> Task<std::string> {
      try {
        co_await ChangeFuncs::change([&](const ChangeScope&) { ran = true; });
      } catch (const quill::util::IllegalArgumentException& e) {
        co_return *e.message();
      }
      co_return "no failure";
    };
    const auto context = co_await quill::runtime::CurrentContext();
    // Launched in a scope whose context has everything but the source element, so the change can
    // still reach the transactor.
    auto task = quill::runtime::Scope(context.Minus(&DbSourceContextElement::kKey)).Async(withoutSource);
    EXPECT_EQ(co_await task.Await(), "No DbSource in the task's context");
    (void)t;
    // The body has run although the caller got an exception, so this particular failure does not
    // tell a caller that the change was not carried out.
    EXPECT_TRUE(ran);
    // The marker is absent from a kernel task's context unless someone adds it; the next line
    // supplies it by hand.
    EXPECT_FALSE(FailFastMarkerFuncs::shouldFailFast(co_await quill::runtime::CurrentContext()));
    EXPECT_TRUE(FailFastMarkerFuncs::shouldFailFast(quill::runtime::Context(FailFastMarker::Instance())));
  });
}

}  // namespace
