#include "daemon/endpoints/runtime/shared/reactors.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using app::daemon::endpoints::runtime::shared::ConnectionReactor;
using app::daemon::endpoints::runtime::shared::ConnectionReactorCount;
using app::daemon::endpoints::runtime::shared::ConnectionReactorLimit;
using app::daemon::endpoints::runtime::shared::MakeReactorDispatcher;
using app::daemon::endpoints::runtime::shared::NextConnectionReactor;

// A single-thread reactor of the test's own, with a dispatcher over it.
class OwnReactor : public ::testing::Test {
 protected:
  ~OwnReactor() override {
    guard.reset();
    thread.join();
  }
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  quill::runtime::DispatcherPtr dispatcher = MakeReactorDispatcher(context, "test-reactor");
  std::thread thread{[this] { context.run(); }};
};

TEST_F(OwnReactor, OnItsThreadWorkRunsAtOnceAndNestedWorkAfterIt) {
  std::promise<std::vector<std::string>> done;
  asio::post(context, [&] {
    std::vector<std::string> order;
    dispatcher->Dispatch([&] {
      order.push_back("outer");
      dispatcher->Dispatch([&] { order.push_back("nested"); });
      order.push_back("outer ends");
    });
    order.push_back("returned");  // the dispatch ran before it returned, with no post in between
    done.set_value(order);
  });
  EXPECT_EQ(done.get_future().get(), (std::vector<std::string>{"outer", "outer ends", "nested", "returned"}));
}

TEST_F(OwnReactor, FromAnotherThreadWorkGoesToTheReactorThread) {
  std::promise<std::thread::id> ranOn;
  dispatcher->Dispatch([&] { ranOn.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ranOn.get_future().get(), thread.get_id());
}

TEST(ConnectionReactors, ClientsOneAfterAnotherShareOneThreadAndConcurrentOnesSpread) {
  const asio::io_context* first = nullptr;
  {
    const ConnectionReactor lease = NextConnectionReactor();
    first = &lease.context();
  }
  const std::size_t started = ConnectionReactorCount();
  for (int i = 0; i < 4; ++i) {
    const ConnectionReactor lease = NextConnectionReactor();
    EXPECT_EQ(&lease.context(), first);
  }
  EXPECT_EQ(ConnectionReactorCount(), started);  // no thread for a connection that came after another

  // As many connections at once as there may be reactors: each has a reactor of its own.
  std::vector<ConnectionReactor> held;
  std::vector<const asio::io_context*> contexts;
  for (std::size_t i = 0; i < ConnectionReactorLimit(); ++i) {
    held.push_back(NextConnectionReactor());
    contexts.push_back(&held.back().context());
  }
  std::sort(contexts.begin(), contexts.end());
  EXPECT_EQ(std::unique(contexts.begin(), contexts.end()), contexts.end());
  EXPECT_EQ(ConnectionReactorCount(), ConnectionReactorLimit());
  // One more shares a reactor; the next one, after a connection has ended, takes that one's place.
  held.push_back(NextConnectionReactor());
  EXPECT_EQ(ConnectionReactorCount(), ConnectionReactorLimit());
  const asio::io_context* freed = &held.front().context();
  if (freed == &held.back().context()) freed = &held[1 % ConnectionReactorLimit()].context();
  const auto gone = std::find_if(held.begin(), held.end() - 1, [&](const ConnectionReactor& r) { return &r.context() == freed; });
  held.erase(gone);
  const ConnectionReactor next = NextConnectionReactor();
  EXPECT_EQ(&next.context(), freed);
}

TEST(ConnectionReactors, ALeaseGivenUpEarlyFreesItsPlace) {
  std::vector<ConnectionReactor> held;
  for (std::size_t i = 0; i < ConnectionReactorLimit(); ++i) held.push_back(NextConnectionReactor());
  const asio::io_context* place = &held.back().context();
  held.back().release();  // a connection whose I/O has moved to another reactor
  const ConnectionReactor next = NextConnectionReactor();
  EXPECT_EQ(&next.context(), place);
}

TEST(ConnectionReactors, WorkOfALeaseRunsOnItsReactorThread) {
  const ConnectionReactor lease = NextConnectionReactor();
  std::promise<bool> onReactor;
  lease.dispatcher()->Dispatch([&] { onReactor.set_value(lease.context().get_executor().running_in_this_thread()); });
  EXPECT_TRUE(onReactor.get_future().get());
}

}  // namespace
