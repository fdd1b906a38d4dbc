#pragma once
// The frame every method handler follows: the method's span ("ombrix::-grpc::" and the handler's
// snake-case name), the request id read from "x-request-id" (a missing or unusable one only makes
// the call uncached or untracked), the caching layer's entry for the method's kind, and the events
// that record the call's answer or failure.
//
// FramedServer has the Bind overloads of OmbrixGrpcServer, so the generated binder binds handler
// classes through it:  BindOmbrixGrpcHandlers(framed, handlers).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/caching/caching_layer.h"
#include "ombrix/service/ombrix_grpc_server.h"

namespace ombrix::service::handlers {

inline constexpr std::string_view kHandlerTarget = "ombrix::grpc_stdio_server";

// The levels of a method's span and result events; none: not made.
struct MethodLogging {
  std::optional<logging::Level> span;
  std::optional<logging::Level> return_event;
  std::optional<logging::Level> error_event;
};
MethodLogging LoggingOf(std::string_view method);
// "ListDirectoryWithAttrs" -> "list_directory_with_attrs"
std::string HandlerName(std::string_view method);

// "Response { metadata: MetadataMap { headers: {...} }, message: ..., extensions: Extensions }"
std::string ResponseText(const transport::Metadata& metadata, const std::string& message_text);

struct FrameOfMethod {
  std::size_t index;
  std::string span_name;
  MethodLogging logging;

  std::optional<logging::Span> OpenSpan() const;
  void ReportError(const transport::Status& status) const;
  // `text` tells the answer's message.
  void ReportAnswer(const transport::Response<caching::ErasedMessage>& response,
                    std::string (*text)(const caching::ErasedMessage&)) const;
};
FrameOfMethod FrameOf(std::string_view method);

// A method's reader and writer over its messages held erased.
template <class M>
transport::MessageReader<caching::ErasedMessage> ErasedReader(transport::MessageReader<M> read) {
  return [read = std::move(read)](std::string_view payload) -> transport::StatusOr<caching::ErasedMessage> {
    auto decoded = read(payload);
    if (!decoded.ok()) return std::move(decoded.status());
    return caching::ErasedMessage::Of(std::move(decoded.value()));
  };
}
template <class R>
transport::MessageWriter<caching::ErasedMessage> ErasedWriter(transport::MessageWriter<R> write) {
  return [write = std::move(write)](caching::ErasedMessage&& message) {
    return write(*std::move(message).template Take<R>());
  };
}

// The steps of a unary method that know its types, for its frame, which handles the call erased.
struct TypedUnarySteps {
  const caching::AnswerType& answer;
  std::string (*answer_text)(const caching::ErasedMessage& answer);
  transport::MessageWriter<caching::ErasedMessage> encode;
  std::function<std::optional<transport::Status>(std::string_view payload)> check;
  // Decodes the request and makes the computation of its answer.
  std::function<transport::StatusOr<boost::asio::awaitable<caching::ErasedUnaryOutcome>>(transport::Metadata metadata,
                                                                                        std::string_view payload)>
      start;
};

template <class R>
std::string AnswerText(const caching::ErasedMessage& answer) {
  return protocol::TextOf(*answer.Get<R>());
}

template <class M, class R>
TypedUnarySteps TypedStepsOf(transport::UnaryMethod<M, R> method) {
  auto typed = std::make_shared<const transport::UnaryMethod<M, R>>(std::move(method));
  return {caching::kAnswerTypeOf<R>, &AnswerText<R>, ErasedWriter(typed->write),
          [typed](std::string_view payload) { return transport::CheckMessage(typed->read, payload); },
          [typed](transport::Metadata metadata, std::string_view payload)
              -> transport::StatusOr<boost::asio::awaitable<caching::ErasedUnaryOutcome>> {
            auto request = transport::ReadRequest(typed->read, std::move(metadata), payload);
            if (!request.ok()) return std::move(request.status());
            return caching::ErasedOutcomeOf<R>(typed->run(std::move(request.value())));
          }};
}

class FramedServer {
 public:
  FramedServer(OmbrixGrpcServer& server, std::shared_ptr<caching::CachingLayer> caching)
      : server_(server), caching_(std::move(caching)) {}

  template <class M, class R>
  void Bind(std::string_view method, transport::UnaryMethod<M, R> adapter) {
    BindUnary(method, TypedStepsOf(std::move(adapter)));
  }

  template <class M, class R>
  void Bind(std::string_view method, transport::ServerStreamingMethod<M, R> adapter) {
    BindServerStreaming(method, caching::kAnswerTypeOf<R>,
                        {ErasedReader(std::move(adapter.read)), ErasedWriter(std::move(adapter.write)),
                         [run = std::move(adapter.run)](transport::Request<caching::ErasedMessage> request) {
                           return caching::ErasedResponseOf<R>(run(transport::Request<M>{
                               std::move(request.metadata), *std::move(request.message).template Take<M>(),
                               std::move(request.extensions)}));
                         }});
  }

  template <class M, class R>
  void Bind(std::string_view method, transport::BidiMethod<M, R> adapter) {
    BindBidi(method, caching::kAnswerTypeOf<R>,
             {ErasedReader(std::move(adapter.read)), ErasedWriter(std::move(adapter.write)),
              [run = std::move(adapter.run)](transport::Request<caching::ErasedStream> request) {
                return caching::ErasedResponseOf<R>(run(transport::Request<transport::MessageStream<M>>{
                    std::move(request.metadata), caching::TypedStreamOf<M>(std::move(request.message)),
                    std::move(request.extensions)}));
              }});
  }

 private:
  using ErasedServerStreaming = transport::ServerStreamingMethod<caching::ErasedMessage, caching::ErasedMessage>;
  using ErasedBidi = transport::BidiMethod<caching::ErasedMessage, caching::ErasedMessage>;

  void BindUnary(std::string_view method, TypedUnarySteps steps);
  void BindServerStreaming(std::string_view method, const caching::AnswerType& answer, ErasedServerStreaming erased);
  void BindBidi(std::string_view method, const caching::AnswerType& answer, ErasedBidi erased);

  OmbrixGrpcServer& server_;
  std::shared_ptr<caching::CachingLayer> caching_;
};

}  // namespace ombrix::service::handlers
