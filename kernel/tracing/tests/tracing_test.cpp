/*
 * Checks how spans follow a task, which outcome they are completed with, and how statuses, span
 * descriptions and disconnect errors compare, print and copy. Most scope tests put a RecordingSpan
 * into the context, run a coroutine with RunBlocking and then read what the span recorded. Errors
 * are often compared as exception pointers, which are equal only for the same error object, so a
 * copy with the same text does not pass for the original.
 */
#include "kernel/runtime/scope.h"
#include "kernel/tracing/rpc_errors.h"
#include "kernel/tracing/tracing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

namespace quill::tracing {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using runtime::Task;

// A span that records its children and completions, to see what SpannedScope does with one.
class RecordingSpan final : public CompletableSpan {
 public:
  // There is no lock on these vectors: each test drives a span from one task, a step at a time. A
  // test that opens scopes concurrently on one span would need one.
  std::vector<SpanInfo> children;
  std::vector<std::string> completions;
  std::shared_ptr<CompletableSpan> StartChild(const SpanInfo& info) override {
    children.push_back(info);
    // Each call hands out the same child, so the outcomes of successive scopes gather in one list.
    // It is null until the test sets it.
    return child;
  }
  void Complete(const SpanStatus& status) override { completions.push_back(status.Text()); }
  std::string Text() const override { return "RecordingSpan"; }
  std::shared_ptr<RecordingSpan> child;
};

TEST(TracingTest, CurrentSpanIsNoopOnAFreshThread) {
  std::shared_ptr<Span> seen;
  // A new thread has had no span set, whatever ran earlier on the test's thread. The join comes
  // before the comparison, so seen has been written by then.
  std::thread([&] { seen = TlFuncs::GetCurrentSpan(); }).join();
  EXPECT_EQ(seen, Span::Noop());
  EXPECT_EQ(Span::Noop()->StartChild(SpanInfo::Create("x", true, runtime::Job::Create())), Span::Noop());
}

TEST(TracingTest, SpannedScopeReturnsBodysValueAndRethrowsTheSameError) {
  const int value = runtime::RunBlocking([]() -> Task<int> {
    co_return co_await TracingFuncs::SpannedScope("work", []() -> Task<int> { co_return 41 + 1; });
  });
  EXPECT_EQ(value, 42);

  // The error is created outside the scope so that the test holds a pointer to compare with the
  // one caught.
  const auto error = std::make_exception_ptr(quill::util::IllegalStateException("body failed"));
  std::exception_ptr caught;
  runtime::RunBlocking([&]() -> Task<void> {
    try {
      co_await TracingFuncs::SpannedScope("work", [&]() -> Task<void> {
        std::rethrow_exception(error);
        // Never reached, but it makes the lambda a coroutine. Without it the error would be thrown
        // by the call itself and not while the task is awaited.
        co_return;
      });
    } catch (...) {
      caught = std::current_exception();
    }
  });
  EXPECT_EQ(caught, error);  // the very same error object
}

TEST(TracingTest, ChildSpanIsCurrentOnEveryThreadOfTheTaskAndTheCallersSpanIsBackAfterwards) {
  auto root = std::make_shared<RecordingSpan>();
  root->child = std::make_shared<RecordingSpan>();
  // With three threads the task may resume on a different one after each delay. A span merely left
  // in one thread's slot would then be missing in some of the eight rounds.
  auto pool = runtime::MakeThreadPool(3, "span-pool");
  std::vector<std::shared_ptr<Span>> inside;
  std::shared_ptr<Span> after;
  std::shared_ptr<runtime::Job> caller_job;
  runtime::RunBlocking(
      [&]() -> Task<void> {
        // Taken before the scope opens, since the span description is expected to carry the job of
        // the caller.
        caller_job = (co_await runtime::CurrentContext()).job_ptr();
        co_await TracingFuncs::SpannedScope("step", [&]() -> Task<void> {
          for (int i = 0; i < 8; ++i) {
            inside.push_back(TlFuncs::GetCurrentSpan());
            co_await runtime::Delay(100us);
          }
        });
        // Read after the scope has ended but still inside the task, where the caller's span must
        // be current again.
        after = TlFuncs::GetCurrentSpan();
      },
      Context(pool) + Context(TracingFuncs::AsContextElement(root)));
  ASSERT_EQ(inside.size(), 8u);
  for (const auto& span : inside) EXPECT_EQ(span, root->child);
  EXPECT_EQ(after, root);
  // Back on the test's own thread, outside the task, the root span must not have been left behind.
  EXPECT_EQ(TlFuncs::GetCurrentSpan(), Span::Noop());
  // An assertion that stops the test, because the next step reads element 0.
  ASSERT_EQ(root->children.size(), 1u);
  const SpanInfo& info = root->children[0];
  EXPECT_EQ(info.name, "step");
  EXPECT_TRUE(info.isScope);
  EXPECT_EQ(info.job, caller_job);
  EXPECT_TRUE(info.map.empty());
  // Comparing the whole list also proves that the child was completed exactly once.
  EXPECT_EQ(root->child->completions, std::vector<std::string>{"Success"});
}

TEST(TracingTest, SpanOutcomesOfFailureAndCancellation) {
  auto root = std::make_shared<RecordingSpan>();
  root->child = std::make_shared<RecordingSpan>();
  runtime::RunBlocking(
      [&]() -> Task<void> {
        try {
          co_await TracingFuncs::SpannedScope("fails", []() -> Task<void> {
            throw quill::util::IllegalArgumentException("bad");
            co_return;
          });
        } catch (const quill::util::IllegalArgumentException&) {
        }
        try {
          // The timeout of 1 ms ends a delay of one hour, so the scope is left by cancellation and
          // not by an ordinary error. The exception is caught outside, after the span has been
          // completed.
          co_await runtime::WithTimeout(1ms, []() -> Task<void> {
            co_await TracingFuncs::SpannedScope("slow", []() -> Task<void> { co_await runtime::Delay(1h); });
          });
        } catch (const runtime::TimeoutCancellationException&) {
        }
      },
      Context(TracingFuncs::AsContextElement(root)));
  // Both scopes completed the same child, so the list shows the failure first and then the
  // cancellation. The failed entry is the error's type name and message as ErrorText joins them.
  EXPECT_EQ(root->child->completions,
            (std::vector<std::string>{"Failed(x=quill::util::IllegalArgumentException: bad)", "Cancelled"}));
}

TEST(SpanStatusTest, EqualityHashAndText) {
  const auto e = std::make_exception_ptr(quill::util::IllegalStateException("x"));
  // Same type and same message as e, but a separate object, so the two failed statuses must
  // differ.
  const auto other = std::make_exception_ptr(quill::util::IllegalStateException("x"));
  EXPECT_EQ(SpanStatus::Success(), SpanStatus::Success());
  EXPECT_EQ(SpanStatus::Success().Hash(), SpanStatus::Success().Hash());
  EXPECT_EQ(SpanStatus::Cancelled(), SpanStatus::Cancelled());
  EXPECT_FALSE(SpanStatus::Success() == SpanStatus::Cancelled());
  EXPECT_EQ(SpanStatus::Failed(e), SpanStatus::Failed(e));
  EXPECT_EQ(SpanStatus::Failed(e).Hash(), SpanStatus::Failed(e).Hash());
  EXPECT_FALSE(SpanStatus::Failed(e) == SpanStatus::Failed(other));
  EXPECT_EQ(SpanStatus::Failed(e).Text(), "Failed(x=quill::util::IllegalStateException: x)");
  EXPECT_EQ(SpanStatus::Success().Text(), "Success");
  EXPECT_EQ(SpanStatus::Cancelled().Text(), "Cancelled");
}

TEST(SpanInfoTest, RequiresAJobAndHasTheRecordForms) {
  EXPECT_THROW(SpanInfo::Create("x", true, nullptr), quill::util::IllegalArgumentException);
  auto job = runtime::Job::Create(nullptr, runtime::Job::Options{.kind = runtime::JobKind::kFailing,
                                                                 .scoped = false,
                                                                 .name = "t",
                                                                 .handler = nullptr,
                                                                 .report_unhandled = false});
  SpanInfo a = SpanInfo::Create("change", true, job);
  // Both descriptions use the same job, because the defaulted comparison compares shared pointers
  // by address.
  SpanInfo b = SpanInfo::Create("change", true, job);
  EXPECT_EQ(a, b);
  EXPECT_EQ(quill::records::RecordHash(a), quill::records::RecordHash(b));
  b.map["k"] = "v";
  EXPECT_FALSE(a == b);
  // The job's own text is spliced in, so the test depends on the record's layout and not on how a
  // job prints. The two fields that Create leaves unset print as null.
  EXPECT_EQ(quill::records::RecordText(a),
            "SpanInfo(name=change, isScope=true, job=" + job->Text() + ", map={}, startTimestampNano=null, cause=null)");
}

TEST(RpcErrorsTest, CreateCopyKeepsTheMessageAndCausesWithTheOriginal) {
  const RpcClientDisconnectedException original("client too slow");
  const RpcClientDisconnectedException copy = original.CreateCopy();
  EXPECT_STREQ(copy.what(), "client too slow");
  // This overload of CreateCopy wraps a fresh copy of the exception as the cause, so the test
  // searches by type; there is no original pointer to compare with.
  const auto* cause = quill::util::FindCause<RpcClientDisconnectedException>(copy.cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_STREQ(cause->what(), "client too slow");
  EXPECT_EQ(RpcClientDisconnectedException("no cause").cause(), nullptr);
  static_assert(std::is_base_of_v<RpcClientException, RpcClientDisconnectedException>);
}

TEST(RpcErrorsTest, AwaitingAFailedTaskThrowsACopyCausedByTheOriginal) {
  std::exception_ptr thrown;
  std::exception_ptr received;
  runtime::RunBlocking(
      [&](runtime::Scope) -> Task<void> {
        // The failure of the child must not end the surrounding scope before Await can deliver it,
        // hence the supervisor.
        co_await runtime::SupervisorScope([&](runtime::Scope scope) -> Task<void> {
          auto failing = scope.Async([&]() -> Task<int> {
            // The pointer is kept so that the cause of the received error can be matched with the
            // very object thrown.
            thrown = std::make_exception_ptr(RpcClientDisconnectedException("buffer overflow"));
            std::rethrow_exception(thrown);
            co_return 0;
          });
          try {
            co_await failing.Await();
          } catch (...) {
            received = std::current_exception();
          }
        });
      },
      Context(runtime::TestDispatcher::Create()));
  // Rethrowing a null pointer would be undefined behaviour, so the test stops here if nothing was
  // caught.
  ASSERT_NE(received, nullptr);
  EXPECT_NE(received, thrown);
  try {
    std::rethrow_exception(received);
  } catch (const RpcClientDisconnectedException& copy) {
    EXPECT_STREQ(copy.what(), "buffer overflow");
    // Pointer equality holds here because the overload taking self stores the pointer it is given,
    // unlike the one without arguments.
    EXPECT_EQ(copy.cause(), thrown);
  }
}

}  // namespace
}  // namespace quill::tracing
