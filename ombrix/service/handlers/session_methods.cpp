#include "ombrix/service/handlers/session_methods.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace ombrix::service::handlers {

protocol::UnaryResult<protocol::AcknowledgeStreamResponse> SessionHandlers::acknowledge_stream(
    transport::Request<protocol::AcknowledgeStreamRequest> request) {
  auto response = co_await tracker_->AcknowledgeStream(request.message);
  co_return transport::Response<protocol::AcknowledgeStreamResponse>{{}, std::move(response), {}};
}

protocol::UnaryResult<protocol::Nothing> SessionHandlers::close_client_stream(
    transport::Request<protocol::CloseClientStreamRequest> request) {
  if (auto refusal = tracker_->CloseClientStream(caching::RequestId{request.message.request_id},
                                                 request.message.messages_count))
    co_return *refusal;
  co_return transport::Response<protocol::Nothing>{};
}

protocol::UnaryResult<protocol::TestResponse> SessionHandlers::test(transport::Request<protocol::TestRequest> request) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch reports 0.
  auto received_at = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  if (request.message.delay_ms > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(request.message.delay_ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  protocol::TestResponse response;
  response.response_data = std::move(request.message.request_data);
  response.request_received_at = static_cast<std::uint64_t>(received_at);
  co_return transport::Response<protocol::TestResponse>{{}, std::move(response), {}};
}

}  // namespace ombrix::service::handlers
