#pragma once
// The gRPC call adapters over HTTP/2 request streams: one generic adapter per kind of method
// (unary, server streaming, bidirectional), bound to a message reader, a message writer and an
// operation. Messages are any types; the reader and writer convert them from and to frame payloads.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ombrix/transport/grpc_frame.h"
#include "ombrix/transport/grpc_status.h"
#include "ombrix/transport/http2_server.h"

namespace ombrix::transport {

// A value or the status that replaces it.
template <class T>
class StatusOr {
 public:
  StatusOr(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  StatusOr(Status status) : value_(std::in_place_index<1>, std::move(status)) {}  // NOLINT
  bool ok() const { return value_.index() == 0; }
  T& value() { return std::get<0>(value_); }
  const T& value() const { return std::get<0>(value_); }
  Status& status() { return std::get<1>(value_); }
  const Status& status() const { return std::get<1>(value_); }

 private:
  std::variant<T, Status> value_;
};

// What the transport attached to a request: the peer's description, for now.
struct Extensions {
  std::string peer;
};

template <class M>
struct Request {
  Metadata metadata;
  M message;
  Extensions extensions;
};

template <class R>
struct Response {
  Metadata metadata;
  R message;
  Extensions extensions;
};

// An asynchronous sequence of messages or statuses; nullopt marks its end.
template <class T>
class MessageStream {
 public:
  using Item = std::variant<T, Status>;
  using NextFn = std::function<boost::asio::awaitable<std::optional<Item>>()>;

  MessageStream() = default;
  explicit MessageStream(NextFn next) : next_(std::move(next)) {}
  boost::asio::awaitable<std::optional<Item>> Next() {
    if (!next_) co_return std::nullopt;
    co_return co_await next_();
  }

 private:
  NextFn next_;
};

struct MessageLimits {
  std::optional<std::size_t> max_decoding;  // unset: 4 MiB
  std::optional<std::size_t> max_encoding;  // unset: only the frame's 32-bit length
  std::size_t decoding() const { return max_decoding.value_or(kDefaultMaxRequestMessage); }
};

template <class M>
using MessageReader = std::function<StatusOr<M>(std::string_view payload)>;
template <class R>
using MessageWriter = std::function<std::string(const R& message)>;

// The status for an unsupported grpc-encoding, or nullopt when the request is uncompressed.
std::optional<Status> CheckRequestEncoding(const Metadata& headers);

// Headers of a successful answer: the response metadata without reserved names, then content-type.
Metadata SuccessHeaders(const Metadata& response_metadata);

// Ends the call with one header block that carries `status`, and drops the rest of the body.
void AnswerWithStatus(CallStream& call, const Status& status);

// The answer to a path that names no method (and to a method without a handler).
void AnswerUnimplemented(CallStream& call);

// Reads the whole body: the first frame's payload, every further frame checked and dropped, the
// trailers merged into the headers. Further frames are passed to `check` (the method's reader).
struct RawRequest {
  Metadata metadata;
  std::string payload;
};
boost::asio::awaitable<StatusOr<RawRequest>> ReadSingleRequest(
    CallStream& call, std::size_t limit, const std::function<std::optional<Status>(std::string_view)>& check);

// Sends one response frame, or the length failure as the final status. Returns false after a failure.
boost::asio::awaitable<bool> SendMessage(CallStream& call, std::string payload, const MessageLimits& limits);

// A request stream over the body of `call`: each complete frame becomes one message item.
template <class M>
MessageStream<M> MakeRequestStream(std::shared_ptr<CallStream> call, std::size_t limit, MessageReader<M> read) {
  struct State {
    std::shared_ptr<CallStream> call;
    FrameDecoder decoder;
    MessageReader<M> read;
    bool ended = false;
  };
  auto state = std::make_shared<State>(State{std::move(call), FrameDecoder(limit), std::move(read)});
  return MessageStream<M>([state]() -> boost::asio::awaitable<std::optional<typename MessageStream<M>::Item>> {
    using Item = typename MessageStream<M>::Item;
    for (;;) {
      if (state->ended) co_return std::nullopt;
      if (auto item = state->decoder.Next()) {
        if (item->index() == 1) {
          state->ended = true;
          state->call->DiscardBody();
          co_return Item(std::get<1>(std::move(*item)));
        }
        auto decoded = state->read(std::get<0>(*item));
        if (!decoded.ok()) co_return Item(std::move(decoded.status()));
        co_return Item(std::move(decoded.value()));
      }
      auto chunk = co_await state->call->NextBodyChunk();
      if (!chunk) {
        state->ended = true;
        if (auto failure = state->decoder.Finish()) co_return Item(std::move(*failure));
        co_return std::nullopt;
      }
      state->decoder.Feed(*chunk);
    }
  });
}

// Writes every item of `stream`, then the final status.
template <class R>
boost::asio::awaitable<void> AnswerStream(CallStream& call, Response<MessageStream<R>> response,
                                          const MessageWriter<R>& write, const MessageLimits& limits) {
  call.SendHeaders(SuccessHeaders(response.metadata));
  for (;;) {
    auto item = co_await response.message.Next();
    if (!item) break;
    if (item->index() == 1) {
      call.SendTrailers(StatusFields(std::get<1>(*item)));
      co_return;
    }
    if (!co_await SendMessage(call, write(std::get<0>(*item)), limits)) co_return;
  }
  call.SendTrailers(StatusFields(Status::Ok()));
}

template <class M, class R>
struct UnaryMethod {
  MessageReader<M> read;
  MessageWriter<R> write;
  std::function<boost::asio::awaitable<StatusOr<Response<R>>>(Request<M>)> run;
};

template <class M, class R>
struct ServerStreamingMethod {
  MessageReader<M> read;
  MessageWriter<R> write;
  std::function<boost::asio::awaitable<StatusOr<Response<MessageStream<R>>>>(Request<M>)> run;
};

template <class M, class R>
struct BidiMethod {
  MessageReader<M> read;
  MessageWriter<R> write;
  std::function<boost::asio::awaitable<StatusOr<Response<MessageStream<R>>>>(Request<MessageStream<M>>)> run;
};

// The request of a unary or server-streaming call, read and decoded.
template <class M>
boost::asio::awaitable<std::optional<Request<M>>> ReadDecodedRequest(CallStream& call, const MessageReader<M>& read,
                                                                     const MessageLimits& limits) {
  if (auto refusal = CheckRequestEncoding(call.request().headers)) {
    AnswerWithStatus(call, *refusal);
    co_return std::nullopt;
  }
  auto check = [&read](std::string_view payload) -> std::optional<Status> {
    auto decoded = read(payload);
    if (!decoded.ok()) return decoded.status();
    return std::nullopt;
  };
  auto raw = co_await ReadSingleRequest(call, limits.decoding(), check);
  if (!raw.ok()) {
    AnswerWithStatus(call, raw.status());
    co_return std::nullopt;
  }
  auto decoded = read(raw.value().payload);
  if (!decoded.ok()) {
    AnswerWithStatus(call, decoded.status());
    co_return std::nullopt;
  }
  co_return Request<M>{std::move(raw.value().metadata), std::move(decoded.value()), Extensions{}};
}

template <class M, class R>
boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const UnaryMethod<M, R>& method,
                                       MessageLimits limits) {
  auto request = co_await ReadDecodedRequest(*call, method.read, limits);
  if (!request) co_return;
  auto result = co_await method.run(std::move(*request));
  if (!result.ok()) {
    AnswerWithStatus(*call, result.status());
    co_return;
  }
  call->SendHeaders(SuccessHeaders(result.value().metadata));
  if (!co_await SendMessage(*call, method.write(result.value().message), limits)) co_return;
  call->SendTrailers(StatusFields(Status::Ok()));
}

template <class M, class R>
boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const ServerStreamingMethod<M, R>& method,
                                       MessageLimits limits) {
  auto request = co_await ReadDecodedRequest(*call, method.read, limits);
  if (!request) co_return;
  auto result = co_await method.run(std::move(*request));
  if (!result.ok()) {
    AnswerWithStatus(*call, result.status());
    co_return;
  }
  co_await AnswerStream(*call, std::move(result.value()), method.write, limits);
}

template <class M, class R>
boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const BidiMethod<M, R>& method,
                                       MessageLimits limits) {
  if (auto refusal = CheckRequestEncoding(call->request().headers)) {
    AnswerWithStatus(*call, *refusal);
    co_return;
  }
  Request<MessageStream<M>> request{call->request().headers, MakeRequestStream<M>(call, limits.decoding(), method.read),
                                    Extensions{}};
  auto result = co_await method.run(std::move(request));
  if (!result.ok()) {
    AnswerWithStatus(*call, result.status());
    co_return;
  }
  co_await AnswerStream(*call, std::move(result.value()), method.write, limits);
}

// Wraps a call handler with the client's grpc-timeout: a call that has not sent its response head
// in time is dropped and answered with CANCELLED "Timeout expired".
CallHandler WithGrpcTimeout(CallHandler inner);

}  // namespace ombrix::transport
