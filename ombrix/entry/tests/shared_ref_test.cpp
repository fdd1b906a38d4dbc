#include "ombrix/entry/lifecycle/shared_ref.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A computation that counts its runs, waits a little and yields a move-only value.
asio::awaitable<std::unique_ptr<int>> Compute(std::atomic<int>& runs, std::chrono::milliseconds delay, int value) {
  ++runs;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::make_unique<int>(value);
}

asio::awaitable<std::unique_ptr<int>> Fail() {
  throw std::runtime_error("spawn table broken");
  co_return nullptr;
}

asio::awaitable<const int*> Address(SharedRef<std::unique_ptr<int>> ref) {
  const std::unique_ptr<int>& value = co_await ref.Wait();
  co_return value.get();
}

class SharedRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T Get(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(SharedRefTest, ComputationRunsOnceForConcurrentWaitersWhoShareTheValue) {
  std::atomic<int> runs{0};
  SharedRef<std::unique_ptr<int>> ref(Compute(runs, 50ms, 7));
  EXPECT_EQ(runs, 0);  // nothing runs before the first wait
  std::vector<std::future<const int*>> waits;
  for (int i = 0; i < 16; ++i) waits.push_back(asio::co_spawn(io_, Address(ref), asio::use_future));
  std::set<const int*> addresses;
  for (auto& w : waits) addresses.insert(w.get());
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(**addresses.begin(), 7);
  EXPECT_EQ(Get(Address(ref)), *addresses.begin());  // after completion: at once, same value
  EXPECT_EQ(runs, 1);
}

TEST_F(SharedRefTest, CancelledWaitLeavesNoTrace) {
  std::atomic<int> runs{0};
  SharedRef<std::unique_ptr<int>> ref(Compute(runs, 200ms, 3));
  const auto first = Get([](SharedRef<std::unique_ptr<int>> r) -> asio::awaitable<size_t> {
    asio::steady_timer timeout(co_await asio::this_coro::executor, 20ms);
    auto which = co_await (r.Wait() || timeout.async_wait(asio::use_awaitable));
    co_return which.index();
  }(ref));
  EXPECT_EQ(first, 1u);  // the time-out won; that wait is gone
  EXPECT_FALSE(ref.completed());
  EXPECT_EQ(*Get(Address(ref)), 3);  // the computation went on without it
  EXPECT_EQ(runs, 1);
}

TEST_F(SharedRefTest, FailurePoisonsEveryLaterWait) {
  SharedRef<std::unique_ptr<int>> ref(Fail());
  try {
    Get(Address(ref));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "spawn table broken");
  }
  for (int i = 0; i < 2; ++i) {
    try {
      Get(Address(ref));
      ADD_FAILURE() << "no failure";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_STREQ(e.what(), "Future has panicked on poll");
    }
  }
}

TEST_F(SharedRefTest, WaitersPendingAtAFailureAreWokenWithIt) {
  std::atomic<int> runs{0};
  SharedRef<std::unique_ptr<int>> ref([](std::atomic<int>& count) -> asio::awaitable<std::unique_ptr<int>> {
    ++count;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("late failure");
  }(runs));
  // On one strand the starter is waiting in the computation before the follower asks.
  auto strand = asio::make_strand(io_);
  auto starter = asio::co_spawn(strand, Address(ref), asio::use_future);
  auto follower = asio::co_spawn(strand, Address(ref), asio::use_future);
  EXPECT_THROW(starter.get(), std::runtime_error);
  EXPECT_THROW(follower.get(), quill::util::IllegalStateException);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ombrix::lifecycle
