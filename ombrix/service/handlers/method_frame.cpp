#include "ombrix/service/handlers/method_frame.h"

#include <array>
#include <cctype>

#include "ombrix/protocol/method_names.h"
#include "ombrix/protocol/text.h"

namespace ombrix::service::handlers {

namespace {

namespace asio = boost::asio;
using logging::Level;

bool OneOf(std::string_view method, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (name == method) return true;
  return false;
}

}  // namespace

std::string HandlerName(std::string_view method) { return protocol::SnakeCase(method); }

MethodLogging LoggingOf(std::string_view method) {
  if (OneOf(method, {"MakeAbsolutePath", "PrefetchDirectories", "Search"})) return {};
  if (OneOf(method, {"EnableVirtualSockets", "EnableUnixSockets"})) return {Level::Debug, Level::Debug, Level::Error};
  auto index = FindMethodByName(method);
  bool unary = index && kMethods[*index].kind == MethodKind::kUnary;
  if (!unary || OneOf(method, {"ListProcesses", "DeleteExternalCli", "LazyOpenFileOperation"}))
    return {Level::Trace, std::nullopt, Level::Debug};
  return {Level::Trace, Level::Trace, Level::Debug};
}

std::string ResponseText(const transport::Metadata& metadata, const std::string& message_text) {
  std::string out;
  protocol::TextWriter w(out, protocol::TextStyle::kSingleLine);
  w.BeginStruct("Response");
  w.Field("metadata");
  w.BeginStruct("MetadataMap");
  w.Field("headers");
  w.BeginMap();
  for (const auto& [name, value] : metadata) {
    w.MapKey();
    w.Quoted(name);
    w.MapValue();
    w.Quoted(value);
  }
  w.EndMap();
  w.EndStruct();
  w.Field("message");
  w.Raw(message_text);
  w.Field("extensions");
  w.Raw("Extensions");
  w.EndStruct();
  return out;
}

FrameOfMethod FrameOf(std::string_view method) {
  auto index = FindMethodByName(method);
  if (!index) throw std::invalid_argument("no method " + std::string(method) + " in " + std::string(kServiceName));
  return FrameOfMethod{*index, "ombrix::-grpc::" + HandlerName(method), LoggingOf(method)};
}

std::optional<logging::Span> FrameOfMethod::OpenSpan() const {
  if (!logging.span) return std::nullopt;
  return logging::SpanIfEnabled(*logging.span, span_name, kHandlerTarget);
}

void FrameOfMethod::ReportAnswer(const transport::Response<caching::ErasedMessage>& response,
                                 std::string (*text)(const caching::ErasedMessage&)) const {
  if (!logging.return_event || !logging::Enabled(*logging.return_event, kHandlerTarget)) return;
  logging::Emit(*logging.return_event, kHandlerTarget, "",
                {logging::Raw("return", ResponseText(response.metadata, text(response.message)))});
}

void FrameOfMethod::ReportError(const transport::Status& status) const {
  if (!logging.error_event || !logging::Enabled(*logging.error_event, kHandlerTarget)) return;
  logging::Emit(*logging.error_event, kHandlerTarget, "", {logging::Raw("error", transport::DebugString(status))});
}

namespace {

// `body` inside the method's span, when it has one that is enabled.
template <class T>
boost::asio::awaitable<T> Spanned(const FrameOfMethod& frame, boost::asio::awaitable<T> body) {
  auto span = frame.OpenSpan();
  if (!span) co_return co_await std::move(body);
  co_return std::move(*co_await lifecycle::InSpan(std::move(span), caching::Optionally(std::move(body))));
}

struct UnaryFrame {
  FrameOfMethod method;
  std::shared_ptr<caching::UnaryCache> cache;
  TypedUnarySteps steps;
};

// The call through the cache, and the event that records its answer or failure.
asio::awaitable<caching::ErasedUnaryOutcome> ReportedUnary(const UnaryFrame& frame, std::optional<caching::RequestId> id,
                                                           asio::awaitable<caching::ErasedUnaryOutcome> computation) {
  auto outcome =
      co_await caching::CachedUnaryCall(frame.cache, frame.method.index, id, frame.steps.answer, std::move(computation));
  if (outcome.ok()) {
    frame.method.ReportAnswer(outcome.value(), frame.steps.answer_text);
  } else {
    frame.method.ReportError(outcome.status());
  }
  co_return outcome;
}

// The frame of every unary method: the reported call in the method's span, then its answer encoded.
asio::awaitable<transport::EncodedUnaryResult> FramedUnaryCall(std::shared_ptr<const UnaryFrame> frame,
                                                               std::optional<caching::RequestId> id,
                                                               asio::awaitable<caching::ErasedUnaryOutcome> computation) {
  auto outcome = co_await Spanned(frame->method, ReportedUnary(*frame, id, std::move(computation)));
  if (!outcome.ok()) co_return std::move(outcome.status());
  auto& response = outcome.value();
  co_return transport::Response<transport::Payload>{std::move(response.metadata),
                                                    frame->steps.encode(std::move(response.message)),
                                                    std::move(response.extensions)};
}

// The streaming call's entry, and the event that records its failure.
asio::awaitable<caching::ErasedStreamResponse> ReportedStream(const FrameOfMethod& frame,
                                                              asio::awaitable<caching::ErasedStreamResponse> entry) {
  auto outcome = co_await std::move(entry);
  if (!outcome.ok()) frame.ReportError(outcome.status());
  co_return outcome;
}

}  // namespace

void FramedServer::BindUnary(std::string_view method, TypedUnarySteps steps) {
  auto check = std::move(steps.check);
  auto frame = std::make_shared<const UnaryFrame>(UnaryFrame{FrameOf(method), caching_->unary(), std::move(steps)});
  auto start = [frame](transport::Metadata metadata,
                       std::string_view payload) -> transport::StatusOr<asio::awaitable<transport::EncodedUnaryResult>> {
    auto id = caching::OptionalRequestId(metadata);
    auto computation = frame->steps.start(std::move(metadata), payload);
    if (!computation.ok()) return std::move(computation.status());
    return FramedUnaryCall(frame, id, std::move(computation.value()));
  };
  server_.Bind(method, transport::EncodedUnaryMethod{std::move(check), std::move(start)});
}

void FramedServer::BindServerStreaming(std::string_view method, const caching::AnswerType& answer,
                                       ErasedServerStreaming erased) {
  erased.run = [computation = std::move(erased.run), tracker = caching_->streams(), frame = FrameOf(method),
                &answer](transport::Request<caching::ErasedMessage> request) {
    return Spanned(frame, ReportedStream(frame, caching::ServeServerStream(tracker, frame.index, answer,
                                                                           std::move(request), computation)));
  };
  server_.Bind(method, std::move(erased));
}

void FramedServer::BindBidi(std::string_view method, const caching::AnswerType& answer, ErasedBidi erased) {
  erased.run = [computation = std::move(erased.run), tracker = caching_->streams(), frame = FrameOf(method),
                &answer](transport::Request<caching::ErasedStream> request) {
    return Spanned(frame, ReportedStream(frame, caching::ServeBidiStream(tracker, frame.index, answer,
                                                                         std::move(request), computation)));
  };
  server_.Bind(method, std::move(erased));
}

}  // namespace ombrix::service::handlers
