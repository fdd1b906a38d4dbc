/*
 * Checks that Boost.Asio operations can be awaited from runtime tasks through the use_task
 * completion token. Each test enters the runtime with RunBlocking, builds its timers and sockets
 * on Reactor(), and gets results or failures back as return values or exceptions. The simpler
 * tests cover completion, cancellation, an echo over loopback and a refused connection. The last
 * one repeats a cancelled read many times over a local socket pair and balances the bytes written
 * against those read and left over.
 */
#include "kernel/runtime/asio.h"
#include "kernel/runtime/scope.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

TEST(AsioTest, TimerCompletes) {
  RunBlocking([]() -> Task<void> {
    asio::steady_timer timer(Reactor(), 1ms);
    // There is no expectation to check: the test passes when the wait resumes without an error and
    // lets RunBlocking return.
    co_await timer.async_wait(use_task);
  });
}

TEST(AsioTest, CancellingTheTaskCancelsTheOperation) {
  // A read that would never complete ends when the task is cancelled, with the task's cancellation.
  const bool cancelled = RunBlocking([](Scope scope) -> Task<bool> {
    // Port 0 lets the system pick a free port, which the client then learns from local_endpoint().
    tcp::acceptor acceptor(Reactor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(Reactor());
    // Connecting before accepting works in a single task because the listening socket queues the
    // finished connection until async_accept takes it.
    co_await client.async_connect(acceptor.local_endpoint(), use_task);
    tcp::socket server = co_await acceptor.async_accept(use_task);
    auto reader = scope.Async([&]() -> Task<size_t> {
      char byte;
      co_return co_await server.async_read_some(asio::buffer(&byte, 1), use_task);
    });
    // Gives the reader time to start its read, so that the cancellation meets an operation already
    // in progress.
    co_await Delay(5ms);
    reader.Cancel();
    try {
      co_await reader.Await();
      co_return false;
    } catch (const CancellationException&) {
      co_return true;
    }
  });
  EXPECT_TRUE(cancelled);
}

TEST(AsioTest, LoopbackEcho) {
  const std::string echoed = RunBlocking([](Scope scope) -> Task<std::string> {
    tcp::acceptor acceptor(Reactor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    scope.Launch([&]() -> Task<void> {
      tcp::socket peer = co_await acceptor.async_accept(use_task);
      char data[5];
      // Completes only when all five bytes have come, which matches the length of "hello" without
      // a terminator.
      co_await asio::async_read(peer, asio::buffer(data), use_task);
      co_await asio::async_write(peer, asio::buffer(data), use_task);
    });
    tcp::socket client(Reactor());
    co_await client.async_connect(acceptor.local_endpoint(), use_task);
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid while the task is suspended.
    co_await asio::async_write(client, asio::buffer(std::string("hello")), use_task);
    std::string reply(5, '\0');
    co_await asio::async_read(client, asio::buffer(reply), use_task);
    co_return reply;
  });
  EXPECT_EQ(echoed, "hello");
}

TEST(AsioTest, ErrorsBecomeSystemErrors) {
  EXPECT_THROW(RunBlocking([]() -> Task<void> {
                 tcp::acceptor acceptor(Reactor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
                 // The endpoint must be read while the acceptor is open; after the close nothing
                 // listens there and the connection fails.
                 const auto endpoint = acceptor.local_endpoint();
                 acceptor.close();
                 tcp::socket client(Reactor());
                 co_await client.async_connect(endpoint, use_task);
               }),
               boost::system::system_error);
}

// Cancels a read of a local socket from a thread of its own, many times, while the peer sometimes
// writes: the cancellation races the start of the read, its completion, and (for the composed read)
// the next read it starts on the reactor. Each reader resumes once, with the data or the
// cancellation, and a cancellation after the completion loses no data.
TEST(AsioTest, CancellingFromAnotherThreadRacesNothing) {
  using Local = asio::local::stream_protocol;
  using Read = std::function<Task<size_t>(Local::socket&, char*)>;
  struct Case {
    std::string name;
    size_t bytes;  // the read ends with this many bytes unless cancelled
    Read read;
  };
  const Case cases[] = {
      {"initiation names the executor", 1,
       [](Local::socket& socket, char* data) -> Task<size_t> {
         co_return co_await socket.async_read_some(asio::buffer(data, 1), use_task);
       }},
      {"initiation names none", 1,
       [](Local::socket& socket, char* data) -> Task<size_t> {
         // The initiation is a plain lambda, which carries no executor, unlike the one
         // async_read_some passes to the token itself.
         co_return co_await asio::async_initiate<const UseTask, void(boost::system::error_code, size_t)>(
             [&](auto handler) { socket.async_read_some(asio::buffer(data, 1), std::move(handler)); }, use_task);
       }},
      {"read starts later on the reactor", 1,
       [](Local::socket& socket, char* data) -> Task<size_t> {
         co_return co_await asio::async_initiate<const UseTask, void(boost::system::error_code, size_t)>(
             [&](auto handler) {
               // The read is started by a later reactor handler, so a cancellation can come before
               // the socket has any operation to cancel.
               asio::post(Reactor(), [&socket, data, handler = std::move(handler)]() mutable {
                 socket.async_read_some(asio::buffer(data, 1), std::move(handler));
               });
             },
             use_task);
       }},
      {"composed read continuing on the reactor", 2,
       [](Local::socket& socket, char* data) -> Task<size_t> {
         // Needs two bytes while a round writes at most one, so it completes only with a byte left
         // from an earlier round: one unread from round 0 plus the one written in round 3.
         co_return co_await asio::async_initiate<const UseTask, void(boost::system::error_code, size_t)>(
             [&](auto handler) { asio::async_read(socket, asio::buffer(data, 2), std::move(handler)); }, use_task);
       }},
  };
  {
    // Tries the pair once with an error code, so a system without support skips the test instead
    // of failing by exception in the rounds.
    boost::system::error_code failure;
    Local::socket reading(Reactor()), writing(Reactor());
    asio::local::connect_pair(reading, writing, failure);
    if (failure == boost::asio::error::operation_not_supported) {
      GTEST_SKIP() << "this system has no connected pair of local stream sockets: " << failure.message();
    }
  }
  constexpr int kRounds = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Tally {
      int resumed = 0;
      int cancelled = 0;
      size_t written = 0;
      size_t read = 0;
      size_t left = 0;
    };
    const Tally tally = RunBlocking([&](Scope scope) -> Task<Tally> {
      Local::socket reading(Reactor()), writing(Reactor());
      asio::local::connect_pair(reading, writing);
      Tally t;
      for (int round = 0; round < kRounds; ++round) {
        char data[2];
        auto reader = scope.Async([&]() -> Task<void> {
          try {
            const size_t n = co_await c.read(reading, data);
            ++t.resumed;
            t.read += n;
            EXPECT_EQ(n, c.bytes);
          } catch (const CancellationException&) {
            ++t.resumed;
            ++t.cancelled;
            // Rethrown so that the reader itself ends as cancelled after the tally is taken.
            throw;
          }
        });
        // Rounds 0, 3, 6 and so on write a byte, 100 of the 300; in the others only the
        // cancellation or a leftover byte can end the read.
        const bool write = round % 3 == 0;
        std::thread canceller([&, round, write] {
          if (write) writing.write_some(asio::buffer("x", 1));
          // The delay sweeps 0 to 39 microseconds to move the cancellation across the read's
          // stages. As 3 and 40 share no factor, each delay occurs both with and without a write.
          std::this_thread::sleep_for(std::chrono::microseconds(round % 40));
          reader.Cancel();
        });
        try {
          co_await reader.Await();  // cancelled even when the read has completed
        } catch (const CancellationException&) {
        }
        // The thread uses reader and this round's locals by reference, so it must end before they
        // go out of scope.
        canceller.join();
        if (write) ++t.written;
      }
      // What the readers did not take is still in the socket.
      writing.shutdown(Local::socket::shutdown_send);
      char rest[64];
      boost::system::error_code ec;
      while (size_t n = reading.read_some(asio::buffer(rest), ec)) t.left += n;
      co_return t;
    });
    EXPECT_EQ(tally.resumed, kRounds);
    // Guards against a run in which every read finished first and no cancellation was exercised.
    EXPECT_GT(tally.cancelled, 0);
    if (c.bytes == 1) {  // a cancelled composed read may have taken a byte
      // No byte may vanish: with 100 written and 60 returned by readers, 40 must still be in the
      // socket.
      EXPECT_EQ(tally.read + tally.left, tally.written);
    }
  }
}

}  // namespace
}  // namespace quill::runtime
