#include "ombrix/entry/lifecycle/span_executor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "ombrix/entry/lifecycle/agent_runtime.h"

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;
namespace lg = ombrix::logging;
using namespace std::chrono_literals;

const lg::Span::Data* Current() { return lg::CurrentSpan().get(); }

lg::Span MakeSpan(std::string_view name) { return lg::Span(lg::Level::Trace, name, "test"); }

// Suspends so that the task resumes through its executor, possibly on another worker.
asio::awaitable<void> Hop(int times) {
  for (int i = 0; i < times; ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(SpanExecutor, InSpanHoldsTheSpanAcrossEveryResumptionAndRestoresTheCaller) {
  AgentRuntime runtime(4);
  std::vector<const lg::Span::Data*> seen;
  const lg::Span::Data* after = reinterpret_cast<const lg::Span::Data*>(1);
  lg::Span span = MakeSpan("outer");
  runtime.BlockOn([](lg::Span span, std::vector<const lg::Span::Data*>& seen,
                     const lg::Span::Data*& after) -> asio::awaitable<void> {
    auto body = [](std::vector<const lg::Span::Data*>& seen) -> asio::awaitable<int> {
      for (int i = 0; i < 5; ++i) {
        seen.push_back(Current());
        co_await Hop(1);
      }
      seen.push_back(Current());
      co_return 7;
    }(seen);
    int result = co_await InSpan<int>(span, std::move(body));
    EXPECT_EQ(result, 7);
    after = Current();
  }(span, seen, after));
  ASSERT_EQ(seen.size(), 6u);
  for (auto* s : seen) EXPECT_EQ(s, span.data().get());
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(Current(), nullptr);
}

TEST(SpanExecutor, SuspendedSpannedTasksLeaveNoSpanOnTheWorkers) {
  AgentRuntime runtime(2);
  std::atomic<int> leaks{0};
  std::atomic<int> spanned_wrong{0};
  lg::Span span = MakeSpan("busy");
  runtime.BlockOn([](lg::Span span, std::atomic<int>& leaks, std::atomic<int>& spanned_wrong) -> asio::awaitable<void> {
    std::vector<std::promise<void>> done(40);
    for (int i = 0; i < 40; ++i) {
      bool spanned = i % 2 == 0;
      auto task = [](bool spanned, const lg::Span::Data* expected, std::atomic<int>& leaks,
                     std::atomic<int>& spanned_wrong, std::promise<void>& done) -> asio::awaitable<void> {
        for (int round = 0; round < 20; ++round) {
          co_await Hop(1);
          if (spanned && Current() != expected) ++spanned_wrong;
          if (!spanned && Current() != nullptr) ++leaks;
        }
        done.set_value();
      }(spanned, span.data().get(), leaks, spanned_wrong, done[i]);
      std::optional<lg::SpanGuard> entered;
      if (spanned) entered.emplace(span);
      Spawn(std::move(task));
    }
    for (auto& d : done) {
      auto future = d.get_future();
      co_await RunBlocking([&future] { future.wait(); });
    }
  }(span, leaks, spanned_wrong));
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(spanned_wrong.load(), 0);
}

TEST(SpanExecutor, WithSpanRewrapsAndWithoutSpanStrips) {
  asio::io_context io;
  asio::any_io_executor plain = io.get_executor();
  lg::Span a = MakeSpan("a");
  lg::Span b = MakeSpan("b");
  EXPECT_EQ(WithSpan(plain, nullptr), plain);
  auto in_a = WithSpan(plain, a.data());
  ASSERT_NE(in_a.target<SpanExecutor>(), nullptr);
  auto in_b = WithSpan(in_a, b.data());
  ASSERT_NE(in_b.target<SpanExecutor>(), nullptr);
  EXPECT_EQ(in_b.target<SpanExecutor>()->value(), b.data());
  EXPECT_EQ(in_b.target<SpanExecutor>()->inner(), plain);  // not a wrapper of a wrapper
  EXPECT_EQ(WithoutSpan(in_b), plain);

  const lg::Span::Data* ran_in = nullptr;
  asio::post(in_a, [&] { ran_in = Current(); });
  io.run();
  EXPECT_EQ(ran_in, a.data().get());
  EXPECT_EQ(Current(), nullptr);
}

TEST(SpanExecutor, CancellingTheCallerReachesTheSpannedBody) {
  AgentRuntime runtime(2);
  std::atomic<bool> body_cancelled{false};
  std::atomic<bool> caller_done{false};
  runtime.BlockOn([](std::atomic<bool>& body_cancelled, std::atomic<bool>& caller_done) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    auto body = [](std::atomic<bool>& body_cancelled) -> asio::awaitable<void> {
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      body_cancelled = ec == asio::error::operation_aborted;
    }(body_cancelled);
    auto caller = [](asio::awaitable<void> body) -> asio::awaitable<void> {
      co_await InSpan<void>(MakeSpan("cancelled"), std::move(body));
    }(std::move(body));
    std::promise<void> finished;
    asio::co_spawn(executor, std::move(caller),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                     caller_done = true;
                     finished.set_value();
                   }));
    asio::steady_timer pause(executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    cancel.emit(asio::cancellation_type::terminal);
    auto future = finished.get_future();
    co_await RunBlocking([&future] { future.wait_for(5s); });
  }(body_cancelled, caller_done));
  EXPECT_TRUE(body_cancelled);
  EXPECT_TRUE(caller_done);
}

}  // namespace
}  // namespace ombrix::lifecycle
