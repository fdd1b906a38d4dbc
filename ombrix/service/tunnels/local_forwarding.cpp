#include "ombrix/service/tunnels/local_forwarding.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrix/entry/lifecycle/span_executor.h"

namespace ombrix::service::tunnels {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The connect's error, or none; a time-out that runs out first is ETIMEDOUT.
asio::awaitable<error_code> ConnectWithin(Tcp::socket& socket, const Tcp::endpoint& target,
                                          std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  error_code error;
  if (!timeout) {
    co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
  auto outcome = co_await (socket.async_connect(target, asio::redirect_error(asio::use_awaitable, error)) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return error_code(asio::error::timed_out);
  co_return error;
}

}  // namespace

asio::awaitable<std::variant<LocalTunnel, ForwardingError>> OpenLocalTunnel(ForwardingAddress address) {
  auto resolved = co_await ResolveForwardingAddress(address);
  if (auto* failure = std::get_if<ForwardingError>(&resolved)) co_return *failure;
  const auto target = std::get<Tcp::endpoint>(resolved);
  Tcp::socket socket(lifecycle::WithoutSpan(co_await asio::this_coro::executor));
  error_code error;
  socket.open(target.protocol(), error);
  if (error) co_return ForwardingErrorOf(error);
  error = co_await ConnectWithin(socket, target, address.timeout);
  if (error) co_return ForwardingErrorOf(error);
  const auto local = socket.local_endpoint(error);
  if (error) co_return ForwardingErrorOf(error);

  auto connection = std::make_shared<Connection>(std::move(socket));
  auto [output_sender, output_receiver] = OutputQueue::Create(1);
  auto reading = StartReading(connection, std::move(output_sender));
  auto [input_sender, input_receiver] = InputQueue::Create(1);
  StartWriting(connection, std::move(input_receiver), std::move(reading));
  co_return LocalTunnel{local, std::move(output_receiver), std::move(input_sender)};
}

}  // namespace ombrix::service::tunnels
