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
  // The producer's own awaitable: no frame of its own per message.
  boost::asio::awaitable<std::optional<Item>> Next() {
    if (!next_) return Ended();
    return next_();
  }

 private:
  static boost::asio::awaitable<std::optional<Item>> Ended() { co_return std::nullopt; }
  NextFn next_;
};

struct MessageLimits {
  std::optional<std::size_t> max_decoding;  // unset: 4 MiB
  std::optional<std::size_t> max_encoding;  // unset: only the frame's 32-bit length
  std::size_t decoding() const { return max_decoding.value_or(kDefaultMaxRequestMessage); }
};

template <class M>
using MessageReader = std::function<StatusOr<M>(std::string_view payload)>;
// A writer takes the message over: an encoding may refer into it instead of copying its long fields.
template <class R>
using MessageWriter = std::function<Payload(R&& message)>;

// The status for an unsupported grpc-encoding, or nullopt when the request is uncompressed.
std::optional<Status> CheckRequestEncoding(const Metadata& headers);
// Answers a compressed request with its refusal; true when it did.
bool RefusedEncoding(CallStream& call);

// The head of a successful answer: :status, the response metadata without reserved names, then
// content-type; the fields refer to `response_metadata`, nothing is copied.
void SendSuccessHead(CallStream& call, const Metadata& response_metadata);

// Ends the call with one header block that carries `status`, and drops the rest of the body.
void AnswerWithStatus(CallStream& call, const Status& status);

// The answer to a path that names no method (and to a method without a handler).
void AnswerUnimplemented(CallStream& call);

// Reads the body of a call with one request message as it arrives: the first frame's payload is
// kept, every further frame is passed to the check (the method's reader) and dropped, the trailers
// are merged into the headers.
class SingleRequestReader {
 public:
  SingleRequestReader(CallStream& call, std::size_t limit) : call_(call), decoder_(limit) {}

  // Takes the bytes that have arrived; true once the request is complete or has failed.
  template <class Check>
  bool Advance(const Check& check) {
    for (;;) {
      while (auto item = decoder_.NextView()) {
        if (item->index() == 1) return Fail(std::get<1>(std::move(*item)));
        if (!has_first_) {
          first_ = std::get<0>(*item);
          has_first_ = true;
        } else if (auto failure = check(std::get<0>(*item))) {
          return Fail(std::move(*failure));
        }
      }
      std::string arrived = call_.TakeBody();
      if (arrived.empty()) break;
      KeepFirst();
      decoder_.Adopt(std::move(arrived));
    }
    if (!call_.body_complete()) return false;
    return Finish();
  }
  // Once Advance has returned true: the failure, if any.
  const std::optional<Status>& failure() const { return failure_; }
  // Without a failure: the request's payload (valid while the reader lives) and its metadata.
  std::string_view payload() const { return first_; }
  Metadata TakeMetadata();

 private:
  bool Fail(Status status) {
    failure_ = std::move(status);
    return true;
  }
  bool Finish();
  // The first payload is a view into the decoder's buffer, which the next bytes may move.
  void KeepFirst() {
    if (!has_first_ || kept_) return;
    kept_first_.assign(first_);
    first_ = kept_first_;
    kept_ = true;
  }

  CallStream& call_;
  FrameDecoder decoder_;
  std::string_view first_;
  std::string kept_first_;
  bool has_first_ = false;
  bool kept_ = false;
  std::optional<Status> failure_;
};

// Queues one response frame, or ends the call with the length failure. Returns false after a
// failure. Callers that stream wait for CallStream::has_send_room first.
bool QueueMessage(CallStream& call, Payload payload, const MessageLimits& limits);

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
      if (auto item = state->decoder.NextView()) {
        if (item->index() == 1) {
          state->ended = true;
          state->call->DiscardBody();
          co_return Item(std::get<1>(std::move(*item)));
        }
        auto decoded = state->read(std::get<0>(*item));
        if (!decoded.ok()) co_return Item(std::move(decoded.status()));
        co_return Item(std::move(decoded.value()));
      }
      std::string arrived = state->call->TakeBody();
      if (!arrived.empty()) {
        state->decoder.Adopt(std::move(arrived));
        continue;
      }
      if (state->call->body_complete()) {
        state->ended = true;
        if (auto failure = state->decoder.Finish()) co_return Item(std::move(*failure));
        co_return std::nullopt;
      }
      co_await state->call->BodyArrival();
    }
  });
}

// Writes the one message of an answer, already encoded, then status OK.
void AnswerEncoded(CallStream& call, Response<Payload> response, const MessageLimits& limits);

template <class R>
void AnswerMessage(CallStream& call, Response<R>& response, const MessageWriter<R>& write,
                   const MessageLimits& limits) {
  AnswerEncoded(call, {std::move(response.metadata), write(std::move(response.message)), {}}, limits);
}

// Writes every item of `stream`, then the final status.
template <class R>
boost::asio::awaitable<void> AnswerStream(CallStream& call, Response<MessageStream<R>> response,
                                          const MessageWriter<R>& write, const MessageLimits& limits) {
  SendSuccessHead(call, response.metadata);
  for (;;) {
    auto item = co_await response.message.Next();
    if (!item) break;
    if (item->index() == 1) {
      call.SendTrailers(StatusFields(std::get<1>(*item)));
      co_return;
    }
    // Encoded before the wait, so that the next message is ready when the stream has room.
    Payload payload = write(std::get<0>(std::move(*item)));
    while (!call.has_send_room()) co_await call.SendRoom();
    if (!QueueMessage(call, std::move(payload), limits)) co_return;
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

// A unary method whose typed steps (decoding the request, the operation, encoding the answer) are
// the functions it holds, so that it adds no coroutine of the transport's own: the form in which
// the agent's method frame, itself erased, binds its methods.
using EncodedUnaryResult = StatusOr<Response<Payload>>;
struct EncodedUnaryMethod {
  // Decodes a further frame of the request, only to check it.
  std::function<std::optional<Status>(std::string_view payload)> check;
  // Decodes the request and makes the operation's task for it, which answers the message encoded;
  // the status of a request that fails to decode.
  std::function<StatusOr<boost::asio::awaitable<EncodedUnaryResult>>(Metadata metadata, std::string_view payload)> start;
};

// Every further frame of a one-message request is decoded only to be checked.
template <class M>
std::optional<Status> CheckMessage(const MessageReader<M>& read, std::string_view payload) {
  auto decoded = read(payload);
  if (!decoded.ok()) return std::move(decoded.status());
  return std::nullopt;
}

template <class M>
StatusOr<Request<M>> ReadRequest(const MessageReader<M>& read, Metadata metadata, std::string_view payload) {
  auto decoded = read(payload);
  if (!decoded.ok()) return std::move(decoded.status());
  return Request<M>{std::move(metadata), std::move(decoded.value()), Extensions{}};
}

// The unary and server-streaming recipe: the request read and decoded, the operation, then its
// one response message or its stream. `hold` keeps the method alive for the length of the call
// when the table that owns it may change meanwhile.
template <class Method>
boost::asio::awaitable<void> ServeSingleRequestCall(std::shared_ptr<CallStream> call, const Method& method,
                                                    MessageLimits limits,
                                                    [[maybe_unused]] std::shared_ptr<const void> hold) {
  if (RefusedEncoding(*call)) co_return;
  SingleRequestReader reader(*call, limits.decoding());
  const auto check = [&method](std::string_view payload) { return CheckMessage(method.read, payload); };
  while (!reader.Advance(check)) co_await call->BodyArrival();
  if (reader.failure()) {
    AnswerWithStatus(*call, *reader.failure());
    co_return;
  }
  auto request = ReadRequest(method.read, reader.TakeMetadata(), reader.payload());
  if (!request.ok()) {
    AnswerWithStatus(*call, request.status());
    co_return;
  }
  auto result = co_await method.run(std::move(request.value()));
  if (!result.ok()) {
    AnswerWithStatus(*call, result.status());
    co_return;
  }
  if constexpr (requires { result.value().message.Next(); }) {
    co_await AnswerStream(*call, std::move(result.value()), method.write, limits);
  } else {
    AnswerMessage(*call, result.value(), method.write, limits);
  }
}

// The call adapters: each serves its call in one coroutine frame of its own.
template <class M, class R>
boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const UnaryMethod<M, R>& method,
                                       MessageLimits limits, std::shared_ptr<const void> hold = nullptr) {
  return ServeSingleRequestCall(std::move(call), method, limits, std::move(hold));
}

template <class M, class R>
boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const ServerStreamingMethod<M, R>& method,
                                       MessageLimits limits, std::shared_ptr<const void> hold = nullptr) {
  return ServeSingleRequestCall(std::move(call), method, limits, std::move(hold));
}

// The same recipe for a unary method whose typed steps are functions: its serving coroutine is the
// same for every method.
boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const EncodedUnaryMethod& method,
                                       MessageLimits limits, std::shared_ptr<const void> hold = nullptr);

template <class M, class R>
boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const BidiMethod<M, R>& method,
                                       MessageLimits limits, [[maybe_unused]] std::shared_ptr<const void> hold = nullptr) {
  if (RefusedEncoding(*call)) co_return;
  Request<MessageStream<M>> request{call->TakeRequestHeaders(),
                                    MakeRequestStream<M>(call, limits.decoding(), method.read), Extensions{}};
  auto result = co_await method.run(std::move(request));
  if (!result.ok()) {
    AnswerWithStatus(*call, result.status());
    co_return;
  }
  co_await AnswerStream(*call, std::move(result.value()), method.write, limits);
}

// Arms the client's grpc-timeout on `call`: a call that has not sent its response head in time is
// dropped and answered with CANCELLED "Timeout expired".
void ArmGrpcTimeout(CallStream& call);

}  // namespace ombrix::transport
