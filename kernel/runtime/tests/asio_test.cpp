#include "kernel/runtime/asio.h"
#include "kernel/runtime/scope.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

TEST(AsioTest, TimerCompletes) {
  RunBlocking([]() -> Task<void> {
    asio::steady_timer timer(Reactor(), 1ms);
    co_await timer.async_wait(use_task);
  });
}

TEST(AsioTest, CancellingTheTaskCancelsTheOperation) {
  // A read that would never complete ends when the task is cancelled, with the task's cancellation.
  const bool cancelled = RunBlocking([](Scope scope) -> Task<bool> {
    tcp::acceptor acceptor(Reactor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(Reactor());
    co_await client.async_connect(acceptor.local_endpoint(), use_task);
    tcp::socket server = co_await acceptor.async_accept(use_task);
    auto reader = scope.Async([&]() -> Task<size_t> {
      char byte;
      co_return co_await server.async_read_some(asio::buffer(&byte, 1), use_task);
    });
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
      co_await asio::async_read(peer, asio::buffer(data), use_task);
      co_await asio::async_write(peer, asio::buffer(data), use_task);
    });
    tcp::socket client(Reactor());
    co_await client.async_connect(acceptor.local_endpoint(), use_task);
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
                 const auto endpoint = acceptor.local_endpoint();
                 acceptor.close();
                 tcp::socket client(Reactor());
                 co_await client.async_connect(endpoint, use_task);
               }),
               boost::system::system_error);
}

}  // namespace
}  // namespace quill::runtime
