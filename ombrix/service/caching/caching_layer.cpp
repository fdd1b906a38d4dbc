#include "ombrix/service/caching/caching_layer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ombrix::service::caching {

namespace asio = boost::asio;

struct CachingLayer::Sweeper {
  explicit Sweeper(const asio::any_io_executor& executor) : timer(asio::make_strand(executor)) {}
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

std::shared_ptr<CachingLayer> CachingLayer::Create(asio::any_io_executor executor, CachingLimits limits,
                                                   std::shared_ptr<const TimeSource> clock) {
  auto unary = UnaryCache::Create(limits.unary, clock);
  auto streams = StreamTracker::Create(executor, limits.streams, clock);
  return std::shared_ptr<CachingLayer>(new CachingLayer(std::move(unary), std::move(streams), limits.sweep_period));
}

void CachingLayer::StartSweeping() {
  if (sweeper_) return;
  sweeper_ = std::make_shared<Sweeper>(streams_->executor());
  auto loop = [](std::shared_ptr<Sweeper> sweeper, std::weak_ptr<StreamTracker> weak,
                 Clock::duration period) -> asio::awaitable<void> {
    while (!sweeper->stopped.load()) {
      sweeper->timer.expires_after(period);
      boost::system::error_code ec;
      co_await sweeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto tracker = weak.lock();
      if (!tracker || sweeper->stopped.load()) co_return;
      co_await tracker->SweepIdle();
    }
  };
  asio::co_spawn(sweeper_->timer.get_executor(), loop(sweeper_, streams_, sweep_period_), asio::detached);
}

CachingLayer::~CachingLayer() {
  if (!sweeper_) return;
  sweeper_->stopped.store(true);
  asio::post(sweeper_->timer.get_executor(), [sweeper = sweeper_] { sweeper->timer.cancel(); });
}

StreamRoute RouteStreamCall(const transport::Metadata& metadata) {
  using Kind = StreamRoute::Kind;
  auto id = OptionalRequestId(metadata);
  if (!id) return {};
  if (request_scope::Contains(*id)) {
    WarnNestedReuse(*id);
    return {Kind::kNested, *id, 0, {}};
  }
  auto resume = StreamResumeFromMetadata(metadata);
  if (!resume.ok()) return {Kind::kRefused, *id, 0, resume.status()};
  if (auto position = resume.value()) return {Kind::kResume, *id, *position, {}};
  if (request_scope::Depth() >= kMaxNestedRequests) return {Kind::kRefused, *id, 0, TooDeeplyNested()};
  return {Kind::kFresh, *id, 0, {}};
}

transport::Status StreamStateNotFound() {
  return transport::Status(transport::StatusCode::kFailedPrecondition, "Stream state not found for resumption");
}

transport::Status ClientStreamStateNotFound() {
  return transport::Status(transport::StatusCode::kFailedPrecondition, "Client stream state not found for reconnection");
}

transport::Status StreamOfAnotherMethod(RequestId id) {
  return transport::Status(transport::StatusCode::kInternal,
                           "type mismatch in cache: the stream of request " + std::to_string(id.value) +
                               " belongs to another method");
}

transport::StatusOr<std::shared_ptr<ServerStreamState>> StateToResume(StreamTracker& tracker, RequestId id,
                                                                      std::size_t method, std::uint64_t position) {
  auto state = tracker.FindServerStream(id);
  if (!state) return StreamStateNotFound();
  if (state->method() != method) return StreamOfAnotherMethod(id);
  if (auto refusal = state->CheckResume(position)) return *refusal;
  return state;
}

}  // namespace ombrix::service::caching
