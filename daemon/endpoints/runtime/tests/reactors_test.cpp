#include "daemon/endpoints/runtime/shared/reactors.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using app::daemon::endpoints::runtime::shared::MakeReactorDispatcher;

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

}  // namespace
