#pragma once
// What a handler operation of the service receives and returns, the message readers and writers
// that bind our codecs to the transport's call adapters (ombrix/transport/grpc_call.h), and the
// call adapter of the one kind the transport lacks: client streaming.
//
// A handler class serves a method by having a member function named after the method in snake case
// with the signature that ombrix_service.h states for it, for example
//
//   UnaryResult<AcknowledgeStreamResponse> acknowledge_stream(transport::Request<AcknowledgeStreamRequest>);
//   StreamResult<WatchEvent> watch_changes(transport::Request<Empty>);
//   StreamResult<ExternalCliStdin> attach_to_external_cli(RequestStream<MessageToExternalCli>);
//   UnaryResult<R> some_upload(RequestStream<M>);   (client streaming; the service has none)
//
// BindOmbrixGrpcHandlers(server, handlers) binds exactly the methods the class has. In a
// client-streaming or bidirectional call a request that fails to decode arrives as the last element
// of the request stream (an INTERNAL status); in the other kinds it ends the call before the handler
// is called.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/protocol/codec.h"
#include "ombrix/transport/grpc_call.h"
#include "ombrix/transport/grpc_status.h"

namespace ombrix::protocol {

template <class R>
using UnaryResult = boost::asio::awaitable<transport::StatusOr<transport::Response<R>>>;

template <class R>
using StreamResult = boost::asio::awaitable<transport::StatusOr<transport::Response<transport::MessageStream<R>>>>;

template <class M>
using RequestStream = transport::Request<transport::MessageStream<M>>;

// A decode failure as the client sees it: INTERNAL with the failure's display text.
inline transport::Status DecodeFailureStatus(const DecodeError& error) {
  return transport::Status(transport::StatusCode::kInternal, error.DisplayText());
}

template <Message M>
transport::StatusOr<M> ReadMessage(std::string_view payload) {
  auto decoded = Decode<M>(payload);
  if (!decoded.ok()) return DecodeFailureStatus(decoded.error());
  return transport::StatusOr<M>(std::move(decoded).value());
}

template <Message R>
std::string WriteMessage(const R& message) {
  return Encode(message);
}

// Values at least this long are sent from the message itself rather than copied into its encoding.
inline constexpr std::size_t kSentInPlaceFrom = 4096;

// The writer of the call adapters: a message with long string or bytes values is taken over and
// sent as runs of its encoding with those values between them, where they lie.
template <Message R>
transport::Payload EncodePayload(R&& message) {
  wire::LengthCache lengths;
  const std::size_t length = EncodedLength(message, lengths);
  if (length < kSentInPlaceFrom) {
    std::string out(length, '\0');
    EncodeRaw(message, reinterpret_cast<std::uint8_t*>(out.data()), lengths);
    return out;
  }
  struct Held {
    R message;
    std::unique_ptr<std::uint8_t[]> encoded;
  };
  // Moved first: the runs refer into the held message.
  auto held = std::make_shared<Held>(Held{std::move(message), std::make_unique_for_overwrite<std::uint8_t[]>(length)});
  std::vector<wire::LongRun> long_runs;
  lengths.ListLongRuns(&long_runs, kSentInPlaceFrom);
  const std::uint8_t* begin = held->encoded.get();
  const std::uint8_t* end = EncodeRaw(held->message, held->encoded.get(), lengths);
  auto text = [](const std::uint8_t* from, const std::uint8_t* to) {
    return std::string_view(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
  };
  transport::Payload payload;
  payload.runs.reserve(2 * long_runs.size() + 1);
  const std::uint8_t* from = begin;
  for (const auto& run : long_runs) {
    if (run.at != from) payload.runs.push_back(text(from, run.at));
    payload.runs.emplace_back(static_cast<const char*>(run.data), run.size);
    from = run.at;
  }
  if (end != from) payload.runs.push_back(text(from, end));
  payload.owner = std::move(held);
  return payload;
}

// A stream element as the agent logs it: Ok(<message text>) or Err(<status>).
template <Message M>
std::string StreamItemText(const typename transport::MessageStream<M>::Item& item) {
  if (item.index() == 0) return "Ok(" + TextOf(std::get<0>(item)) + ")";
  return "Err(" + transport::DebugString(std::get<1>(item)) + ")";
}

// A client-streaming method: a stream of requests in, one response out.
template <class M, class R>
struct ClientStreamingMethod {
  transport::MessageReader<M> read;
  transport::MessageWriter<R> write;
  std::function<UnaryResult<R>(RequestStream<M>)> run;
};

// The client-streaming recipe: the encoding check, then the handler at once with the request
// stream (nothing of the body read yet, trailers not added to the metadata), then one response
// message with status OK or the handler's status as a head-only answer.
template <class M, class R>
boost::asio::awaitable<void> ServeClientStreamingCall(std::shared_ptr<transport::CallStream> call,
                                                      const ClientStreamingMethod<M, R>& method,
                                                      transport::MessageLimits limits) {
  if (transport::RefusedEncoding(*call)) co_return;
  RequestStream<M> request{call->TakeRequestHeaders(),
                           transport::MakeRequestStream<M>(call, limits.decoding(), method.read), {}};
  auto result = co_await method.run(std::move(request));
  if (!result.ok()) {
    transport::AnswerWithStatus(*call, result.status());
    co_return;
  }
  transport::AnswerMessage(*call, result.value(), method.write, limits);
}

// Calls one handler operation for one call: the call holds its own reference to the handlers until
// the operation's result is there, and dropping the call drops the operation's pending work.
template <class Result, class H, class Request, class Operation>
Result InvokeOperation(std::shared_ptr<H> handlers, Request request, Operation operation) {
  co_return co_await operation(*handlers, std::move(request));
}

}  // namespace ombrix::protocol
