#pragma once
// HTTP/2 serving with prior knowledge over any ByteStream: one task per connection, one task per
// request stream, graceful drain with the two-step GOAWAY.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set_hook.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix/transport/byte_stream.h"
#include "ombrix/transport/grpc_status.h"
#include "ombrix/transport/shutdown.h"

namespace ombrix::transport {

struct Http2Settings {
  std::uint32_t initial_window_size = 1048576;
  std::uint32_t connection_window_size = 1048576;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16777216;
  std::size_t max_buffered_response = 409600;
  // How long a graceful drain may take before the connections still open are closed at once.
  std::chrono::milliseconds drain_limit{30000};
};

struct Http2Request {
  std::string method;
  std::string path;  // the :path pseudo-header, query included
  std::string scheme;
  std::string authority;
  Metadata headers;  // regular header fields in arrival order
};

// A wake-up point for one waiting coroutine, used on one executor (a connection loop or a strand).
// A Notify() with nobody waiting is kept for the next Wait(); one that finds the waiter resumes it
// through a post, never from inside the caller (which may be an nghttp2 callback). The channel the
// waiter parks in is built at the first Wait() that has to park, on the waiter's executor: most
// calls never wait (their request came whole, their answer fits), and they build none.
class Notifier {
 public:
  // Returns after Notify() or cancellation; the caller re-checks its condition.
  boost::asio::awaitable<void> Wait();
  void Notify() {
    if (!waiting_) {
      notified_ = true;
      return;
    }
    waiting_ = false;
    waiter_->try_send(boost::system::error_code{});
  }

 private:
  std::optional<boost::asio::experimental::channel<void(boost::system::error_code)>> waiter_;
  bool waiting_ = false;
  bool notified_ = false;
};

class Http2Connection;

// A header field that refers to text owned elsewhere.
using HeaderView = std::pair<std::string_view, std::string_view>;

// Response bytes queued on a call: bytes of their own, or a run that refers into a value `owner`
// keeps alive until the run is written.
struct OutPiece {
  std::string bytes;
  std::string_view run;
  std::shared_ptr<const void> owner;
  std::string_view view() const { return owner ? run : std::string_view(bytes); }
};

// One request stream as its call sees it. Every member must be used on the connection's executor,
// which is the one the call runs on.
class CallStream : public std::enable_shared_from_this<CallStream> {
 public:
  CallStream(std::shared_ptr<Http2Connection> connection, std::int32_t id);
  ~CallStream();

  const Http2Request& request() const { return request_; }
  // The request's regular header fields, handed over to the call (request().headers is empty after).
  Metadata TakeRequestHeaders() { return std::move(request_.headers); }

  // The body bytes that have arrived and were not taken yet, taken now (empty when none have).
  std::string TakeBody();
  // Whether the body has ended (or the stream closed) and every byte of it was taken.
  bool body_complete() const { return body_.empty() && (body_ended_ || closed_); }
  // Returns once body bytes may have arrived or the body may have ended; the caller re-checks.
  boost::asio::awaitable<void> BodyArrival() { return body_ready_.Wait(); }
  // Trailers of the request body; complete once body_complete() holds.
  const Metadata& trailers() const { return trailers_; }
  // Whatever the client still sends is taken and dropped unread.
  void DiscardBody();

  bool headers_sent() const { return headers_sent_; }
  bool finished() const { return finished_; }
  bool closed() const { return closed_; }

  // Response head with :status 200 and `headers` after it.
  void SendHeaders(std::span<const HeaderView> headers);
  // Whether the stream takes more body bytes now (it buffers less than the configured amount).
  bool has_send_room() const;
  // Returns once the stream has room again (or has closed); the caller re-checks.
  boost::asio::awaitable<void> SendRoom() { return out_space_.Wait(); }
  // Queues body bytes whatever the stream buffers already; callers that stream wait for room first.
  void QueueData(std::string bytes);
  // Queues a run that stays where it lies, held by `owner`, until it is written.
  void QueueData(std::string_view run, std::shared_ptr<const void> owner);
  // Ends the response with trailers after the body.
  void SendTrailers(Metadata trailers);
  // Ends the response with one header block (:status 200) and END_STREAM.
  void SendHeadersOnly(const Metadata& headers);

  // After `timeout`, `on_expiry` runs unless the call has sent its response head, finished or
  // closed by then. Armed at most once, before the call runs; disarmed when the call's task ends.
  // The connection's one timer serves the deadlines of all its calls.
  void SetDeadline(std::chrono::nanoseconds timeout, std::function<void(CallStream&)> on_expiry);

  // Cancels the call's task at its current wait.
  void CancelCall();
  boost::asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

 private:
  friend class Http2Connection;
  void Queue(OutPiece piece);

  std::shared_ptr<Http2Connection> connection_;
  std::int32_t id_;
  std::size_t table_slot_ = 0;  // its place among the connection's open streams
  Http2Request request_;
  bool request_started_ = false;
  Metadata trailers_;
  std::string body_;  // arrived and not taken
  bool body_ended_ = false;
  bool discard_body_ = false;
  Notifier body_ready_;
  // Response bytes not yet taken by HTTP/2, in the pieces they were sent in, from out_head_ on; a
  // message's header and payload fit without an allocation.
  boost::container::small_vector<OutPiece, 4> out_;
  std::size_t out_head_ = 0;
  std::size_t out_offset_ = 0;  // taken from out_[out_head_]
  std::size_t out_buffered_ = 0;
  std::optional<Metadata> pending_trailers_;
  bool data_deferred_ = false;
  Notifier out_space_;
  bool headers_sent_ = false;
  bool finished_ = false;
  bool closed_ = false;
  boost::asio::cancellation_signal cancel_;
  // The deadline, if one was set; linked into the connection's calls by deadline while it is armed.
  std::chrono::steady_clock::time_point deadline_at_;
  std::function<void(CallStream&)> on_expiry_;
  boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> deadline_hook_;
  bool deadline_set_ = false;
};

using CallHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<CallStream>)>;

// A source of connections for serving. Next() yields a connection, nullptr at the end, or throws an
// accept failure. It must be cancellable.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  virtual boost::asio::awaitable<ByteStreamPtr> Next() = 0;
  // The single-thread executor the source's waits complete on when it has one (the server's
  // accepting task then runs there); empty otherwise (the task gets a strand).
  virtual boost::asio::any_io_executor AcceptingExecutor() const { return {}; }
};

// Serves every connection of `incoming` until `shutdown` changes (then drains the open connections,
// closes those still open after `settings.drain_limit` at once, and returns), until `incoming` ends,
// or until it throws (then the failure is rethrown). A connection that cannot be set up is closed
// and logged; the others are served on.
boost::asio::awaitable<void> ServeConnections(ConnectionSource& incoming, CallHandler handler,
                                              ShutdownSignal shutdown, Http2Settings settings = {});

// Serves one connection to its end, on a strand of its own.
boost::asio::awaitable<void> ServeOneConnection(ByteStreamPtr stream, CallHandler handler, Http2Settings settings = {});

}  // namespace ombrix::transport
