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

transport::Status StreamStateNotFound();
transport::Status ClientStreamStateNotFound();
transport::Status StreamOfAnotherMethod(RequestId id);

// The state of a resumed call, checked to belong to `method` and to serve `position`.
transport::StatusOr<std::shared_ptr<ServerStreamState>> StateToResume(StreamTracker& tracker, RequestId id,
                                                                      std::size_t method, std::uint64_t position);

transport::Response<ErasedStream> Replay(StreamTracker& tracker, std::shared_ptr<ServerStreamState> state,
                                         std::uint64_t position, transport::Metadata metadata = {});

// How a streaming call is served, from its headers.
struct StreamRoute {
  enum class Kind { kUntracked, kNested, kResume, kFresh, kRefused } kind = Kind::kUntracked;
  RequestId id;
  std::uint64_t position = 0;  // for kResume
  transport::Status refusal;   // for kRefused
};
StreamRoute RouteStreamCall(const transport::Metadata& metadata);

// The computations of streaming calls, their requests and answers erased: of a server-streaming
// method, and of a bidirectional one.
using ServerStreamComputation = std::function<boost::asio::awaitable<ErasedStreamResponse>(transport::Request<ErasedMessage>)>;
using BidiComputation = std::function<boost::asio::awaitable<ErasedStreamResponse>(transport::Request<ErasedStream>)>;

// The server-streaming entry. `answer` is the kAnswerTypeOf the computation's messages.
boost::asio::awaitable<ErasedStreamResponse> ServeServerStream(std::shared_ptr<StreamTracker> tracker, std::size_t method,
                                                               const AnswerType& answer,
                                                               transport::Request<ErasedMessage> request,
                                                               const ServerStreamComputation& computation);

// The bidirectional entry.
boost::asio::awaitable<ErasedStreamResponse> ServeBidiStream(std::shared_ptr<StreamTracker> tracker, std::size_t method,
                                                             const AnswerType& answer,
                                                             transport::Request<ErasedStream> request,
                                                             const BidiComputation& computation);

}  // namespace ombrix::service::caching
