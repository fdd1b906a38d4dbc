#pragma once
// The caching layer the service holds: the unary request cache and the stream tracker, and the
// entries through which every tracked streaming call passes.
//
// A streaming call with a request id is tracked: a fresh call creates the stream state, starts the
// detached producer and answers with a replay of the state from 0; a call with
// "x-stream-resume-from" p reads the same state from p. A bidirectional call feeds the computation
// through the client-stream input, one c2s pump per connection; its resumption answers
// "x-client-stream-resume-from" with the number of client messages already delivered.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ombrix/service/caching/client_stream.h"
#include "ombrix/service/caching/request_metadata.h"
#include "ombrix/service/caching/request_scope.h"
#include "ombrix/service/caching/server_stream.h"
#include "ombrix/service/caching/stream_tracker.h"
#include "ombrix/service/caching/unary_cache.h"

namespace ombrix::service::caching {

struct CachingLimits {
  UnaryCacheLimits unary;
  StreamTrackerLimits streams;
  Clock::duration sweep_period = std::chrono::seconds(60);
};

class CachingLayer {
 public:
  // `executor` runs the producers, the pump installers and the periodic sweep of idle streams.
  static std::shared_ptr<CachingLayer> Create(boost::asio::any_io_executor executor, CachingLimits limits = {},
                                              std::shared_ptr<const TimeSource> clock = TimeSource::System());
  ~CachingLayer();

  const std::shared_ptr<UnaryCache>& unary() const { return unary_; }
  const std::shared_ptr<StreamTracker>& streams() const { return streams_; }

  // Starts the periodic sweep; it ends with the layer.
  void StartSweeping();

 private:
  CachingLayer(std::shared_ptr<UnaryCache> unary, std::shared_ptr<StreamTracker> streams, Clock::duration period)
      : unary_(std::move(unary)), streams_(std::move(streams)), sweep_period_(period) {}

  struct Sweeper;
  std::shared_ptr<UnaryCache> unary_;
  std::shared_ptr<StreamTracker> streams_;
  Clock::duration sweep_period_;
  std::shared_ptr<Sweeper> sweeper_;
};

template <class T>
using StreamOutcomeOf = StreamResponse<T>;

transport::Status StreamStateNotFound();
transport::Status ClientStreamStateNotFound();
transport::Status StreamOfAnotherMethod(RequestId id);

// The state of a resumed call, checked to belong to `method` and to serve `position`.
transport::StatusOr<std::shared_ptr<ServerStreamState>> StateToResume(StreamTracker& tracker, RequestId id,
                                                                      std::size_t method, std::uint64_t position);

template <class T>
transport::Response<transport::MessageStream<T>> Replay(StreamTracker& tracker, std::shared_ptr<ServerStreamState> state,
                                                        std::uint64_t position, transport::Metadata metadata = {}) {
  state->Acknowledge(position);
  return {std::move(metadata), ReplayReader<T>(std::move(state), position, tracker.clock()), {}};
}

// How a streaming call is served, from its headers.
struct StreamRoute {
  enum class Kind { kUntracked, kNested, kResume, kFresh, kRefused } kind = Kind::kUntracked;
  RequestId id;
  std::uint64_t position = 0;  // for kResume
  transport::Status refusal;   // for kRefused
};
StreamRoute RouteStreamCall(const transport::Metadata& metadata);

template <class M, class T>
using StreamComputation = std::function<boost::asio::awaitable<StreamResponse<T>>(transport::Request<M>)>;

// The server-streaming entry.
template <class M, class T>
boost::asio::awaitable<StreamResponse<T>> ServeServerStream(std::shared_ptr<StreamTracker> tracker,
                                                            std::size_t method, transport::Request<M> request,
                                                            StreamComputation<M, T> computation) {
  auto route = RouteStreamCall(request.metadata);
  using Kind = StreamRoute::Kind;
  if (route.kind == Kind::kUntracked || route.kind == Kind::kNested) co_return co_await computation(std::move(request));
  if (route.kind == Kind::kRefused) co_return route.refusal;
  auto id = route.id;
  if (route.kind == Kind::kResume) {
    auto state = StateToResume(*tracker, id, method, route.position);
    if (!state.ok()) co_return state.status();
    co_return Replay<T>(*tracker, std::move(state.value()), route.position);
  }
  auto created = tracker->CreateServerStream(id, method);
  if (!created.ok()) co_return created.status();
  auto state = created.value();
  SpawnProducer<T>(tracker->executor(), state, RunWithin(request_scope::Extended(id), computation(std::move(request))));
  co_return Replay<T>(*tracker, std::move(state), 0);
}

// The bidirectional entry.
template <class M, class T>
boost::asio::awaitable<StreamResponse<T>> ServeBidiStream(std::shared_ptr<StreamTracker> tracker, std::size_t method,
                                                          transport::Request<transport::MessageStream<M>> request,
                                                          StreamComputation<transport::MessageStream<M>, T> computation) {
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
    co_await HandOverPump<M>(tracker->executor(), std::move(request.message), client, id);
    // Checked again: an acknowledgement may have passed the position meanwhile.
    auto state = StateToResume(*tracker, id, method, route.position);
    if (!state.ok()) co_return state.status();
    transport::Metadata metadata{{std::string(kClientStreamResumeFromHeader), std::to_string(client->delivered())}};
    co_return Replay<T>(*tracker, std::move(state.value()), route.position, std::move(metadata));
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
  transport::Request<transport::MessageStream<M>> tracked{request.metadata, ClientInputStream<M>(receiver.value()),
                                                          request.extensions};
  SpawnProducer<T>(tracker->executor(), state, RunWithin(request_scope::Extended(id), computation(std::move(tracked))));
  co_await HandOverPump<M>(tracker->executor(), std::move(request.message), client, id);
  co_return Replay<T>(*tracker, std::move(state), 0);
}

}  // namespace ombrix::service::caching
