#include "ombrix/service/caching/caching_layer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

transport::Response<ErasedStream> Replay(StreamTracker& tracker, std::shared_ptr<ServerStreamState> state,
                                         std::uint64_t position, transport::Metadata metadata) {
  state->Acknowledge(position);
  return {std::move(metadata), ReplayReader(std::move(state), position, tracker.clock()), {}};
}

asio::awaitable<ErasedStreamResponse> ServeServerStream(std::shared_ptr<StreamTracker> tracker, std::size_t method,
                                                        const AnswerType& answer, transport::Request<ErasedMessage> request,
                                                        const ServerStreamComputation& computation) {
  auto route = RouteStreamCall(request.metadata);
  using Kind = StreamRoute::Kind;
  if (route.kind == Kind::kUntracked || route.kind == Kind::kNested) co_return co_await computation(std::move(request));
  if (route.kind == Kind::kRefused) co_return route.refusal;
  auto id = route.id;
  if (route.kind == Kind::kResume) {
    auto state = StateToResume(*tracker, id, method, route.position);
    if (!state.ok()) co_return state.status();
    co_return Replay(*tracker, std::move(state.value()), route.position);
  }
  auto created = tracker->CreateServerStream(id, method);
  if (!created.ok()) co_return created.status();
  auto state = created.value();
  SpawnProducer(tracker->executor(), state, answer,
                RunWithin(request_scope::Extended(id), computation(std::move(request))));
  co_return Replay(*tracker, std::move(state), 0);
}

asio::awaitable<ErasedStreamResponse> ServeBidiStream(std::shared_ptr<StreamTracker> tracker, std::size_t method,
                                                      const AnswerType& answer, transport::Request<ErasedStream> request,
                                                      const BidiComputation& computation) {
  auto route = RouteStreamCall(request.metadata);
  using Kind = StreamRoute::Kind;
  if (route.kind == Kind::kUntracked || route.kind == Kind::kNested) co_return co_await computation(std::move(request));
  if (route.kind == Kind::kRefused) co_return route.refusal;
  auto id = route.id;
  if (route.kind == Kind::kResume) {
    auto checked = StateToResume(*tracker, id, method, route.position);
    if (!checked.ok()) co_return checked.status();
    if (HasHeader(request.metadata, kResumeOpenerHeader)) (void)co_await request.message.Next();
    auto client = tracker->FindClientStream(id);
    if (!client) co_return ClientStreamStateNotFound();
    co_await HandOverPump(tracker->executor(), std::move(request.message), client, id);
    // Checked again: an acknowledgement may have passed the position meanwhile.
    auto state = StateToResume(*tracker, id, method, route.position);
    if (!state.ok()) co_return state.status();
    transport::Metadata metadata{{std::string(kClientStreamResumeFromHeader), std::to_string(client->delivered())}};
    co_return Replay(*tracker, std::move(state.value()), route.position, std::move(metadata));
  }
  auto created = tracker->CreateServerStream(id, method);
  if (!created.ok()) co_return created.status();
  auto state = created.value();
  std::shared_ptr<ClientStreamState> client;
  auto receiver = tracker->CreateClientStream(id, client);
  if (!receiver.ok()) {
    tracker->DropServerStream(id, state);
    co_return receiver.status();
  }
  transport::Request<ErasedStream> tracked{request.metadata, ClientInput(receiver.value()), request.extensions};
  SpawnProducer(tracker->executor(), state, answer,
                RunWithin(request_scope::Extended(id), computation(std::move(tracked))));
  co_await HandOverPump(tracker->executor(), std::move(request.message), client, id);
  co_return Replay(*tracker, std::move(state), 0);
}

}  // namespace ombrix::service::caching
