// Coroutines parked on a Notifier: when a wake-up resumes them, on which executor, and what the
// shutdown of their context does to those never woken.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <vector>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/transport/http2_server.h"

namespace {

namespace asio = boost::asio;
namespace lg = ombrix::logging;
using ombrix::transport::Notifier;
using ombrix::transport::WakeQueue;

struct Strand {
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  std::shared_ptr<WakeQueue> queue = std::make_shared<WakeQueue>(strand);
};

// A wake-up inside a batch (the HTTP/2 input being taken in) must not resume the waiter inside it;
// outside a batch it resumes after the notifying handler.
TEST(WakeQueue, WaitersResumeAfterTheCodeThatWokeThem) {
  for (bool in_batch : {true, false}) {
    Strand s;
    Notifier notifier(*s.queue);
    std::vector<std::string> events;
    asio::co_spawn(
        s.strand,
        [&]() -> asio::awaitable<void> {
          co_await notifier.Wait();
          events.push_back("resumed");
        },
        asio::detached);
    asio::post(s.strand, [&] {
      auto notify = [&] {
        notifier.Notify();
        notifier.Notify();  // a second wake-up of the same wait is the same one
        events.push_back("notified");
      };
      if (in_batch) {
        s.queue->Batch(notify);
        events.push_back("batch returned");
      } else {
        notify();
      }
    });
    s.io.run();
    if (in_batch)
      EXPECT_EQ(events, (std::vector<std::string>{"notified", "resumed", "batch returned"}));
    else
      EXPECT_EQ(events, (std::vector<std::string>{"notified", "resumed"}));
  }
}

TEST(WakeQueue, CancellationEndsTheWaitWithAnAbort) {
  Strand s;
  Notifier notifier(*s.queue);
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(s.strand, notifier.Wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   ended = true;
                 }));
  asio::post(s.strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  s.io.run();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

// The queue runs with no span entered; the waiter's executor carries one, entered for its resumption.
TEST(WakeQueue, AWaiterResumesInsideTheSpanOfItsExecutor) {
  Strand s;
  Notifier notifier(*s.queue);
  lg::Span span(lg::Level::Trace, "waiting", "test");
  std::shared_ptr<const lg::Span::Data> seen;
  asio::co_spawn(
      ombrix::lifecycle::WithSpan(s.strand, span.data()),
      [&]() -> asio::awaitable<void> {
        co_await notifier.Wait();
        seen = lg::CurrentSpan();
      },
      asio::detached);
  asio::post(s.strand, [&] { s.queue->Batch([&] { notifier.Notify(); }); });
  s.io.run();
  EXPECT_EQ(seen, span.data());
  EXPECT_EQ(lg::CurrentSpan(), nullptr);
}

// A parked coroutine that owns its own notifier (as a call owns its stream) is destroyed with the
// context, like a coroutine waiting on an Asio operation.
TEST(WakeQueue, ShutdownDestroysWaitersNeverWoken) {
  struct Parked {
    explicit Parked(std::shared_ptr<WakeQueue> q) : queue(std::move(q)), notifier(*queue) {}
    std::shared_ptr<WakeQueue> queue;
    Notifier notifier;
  };
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  {
    Strand s;
    auto parked = std::make_shared<Parked>(s.queue);
    asio::co_spawn(
        s.strand, [parked, sentinel]() -> asio::awaitable<void> { co_await parked->notifier.Wait(); },
        asio::detached);
    parked.reset();
    sentinel.reset();
    s.queue.reset();
    s.io.poll();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
