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

// `body` inside the method's span, when it has one that is enabled.
template <class T>
boost::asio::awaitable<T> Spanned(const FrameOfMethod& frame, boost::asio::awaitable<T> body) {
  auto span = frame.OpenSpan();
  if (!span) co_return co_await std::move(body);
  co_return std::move(*co_await lifecycle::InSpan(std::move(span), caching::Optionally(std::move(body))));
}

// The steps of a unary method that know its types, for its frame, which handles the call erased.
struct TypedUnarySteps {
  const caching::AnswerType& answer;
  std::string (*answer_text)(const caching::ErasedMessage& answer);
  std::function<transport::Payload(caching::ErasedMessage&& answer)> encode;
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
  return {caching::kAnswerTypeOf<R>, &AnswerText<R>,
          [typed](caching::ErasedMessage&& answer) { return typed->write(*std::move(answer).template Take<R>()); },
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
    adapter.run = [run = std::move(adapter.run), tracker = caching_->streams(),
                   frame = FrameOf(method)](transport::Request<M> request) {
      return Spanned(frame, Reported(frame, caching::ServeServerStream<M, R>(tracker, frame.index, std::move(request), run)));
    };
    server_.Bind(method, std::move(adapter));
  }

  template <class M, class R>
  void Bind(std::string_view method, transport::BidiMethod<M, R> adapter) {
    adapter.run = [run = std::move(adapter.run), tracker = caching_->streams(),
                   frame = FrameOf(method)](transport::Request<transport::MessageStream<M>> request) {
      return Spanned(frame, Reported(frame, caching::ServeBidiStream<M, R>(tracker, frame.index, std::move(request), run)));
    };
    server_.Bind(method, std::move(adapter));
  }

 private:
  void BindUnary(std::string_view method, TypedUnarySteps steps);

  template <class R>
  static boost::asio::awaitable<caching::StreamResponse<R>> Reported(FrameOfMethod frame,
                                                                     boost::asio::awaitable<caching::StreamResponse<R>> entry) {
    auto outcome = co_await std::move(entry);
    if (!outcome.ok()) frame.ReportError(outcome.status());
    co_return outcome;
  }

  OmbrixGrpcServer& server_;
  std::shared_ptr<caching::CachingLayer> caching_;
};

}  // namespace ombrix::service::handlers
