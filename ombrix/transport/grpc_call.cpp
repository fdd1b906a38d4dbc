#include "ombrix/transport/grpc_call.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace ombrix::transport {

namespace asio = boost::asio;

static bool IsVisibleAscii(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::optional<Status> CheckRequestEncoding(const Metadata& headers) {
  const std::string* encoding = FindField(headers, "grpc-encoding");
  if (!encoding || !IsVisibleAscii(*encoding) || *encoding == "identity") return std::nullopt;
  Status refusal{StatusCode::kUnimplemented, "Content is compressed with `" + *encoding + "` which isn't supported"};
  refusal.metadata.emplace_back("grpc-accept-encoding", "identity");
  return refusal;
}

Metadata SuccessHeaders(const Metadata& response_metadata) {
  Metadata headers;
  for (const auto& [name, value] : response_metadata)
    if (!IsReservedHeader(name)) headers.emplace_back(name, value);
  headers.emplace_back("content-type", "application/grpc");
  return headers;
}

void AnswerWithStatus(CallStream& call, const Status& status) {
  if (call.headers_sent()) {
    call.SendTrailers(StatusFields(status));
  } else {
    Metadata headers{{"content-type", "application/grpc"}};
    auto fields = StatusFields(status);
    headers.insert(headers.end(), fields.begin(), fields.end());
    call.SendHeadersOnly(headers);
  }
  call.DiscardBody();
}

void AnswerUnimplemented(CallStream& call) {
  call.SendHeadersOnly({{"grpc-status", "12"}, {"content-type", "application/grpc"}});
  call.DiscardBody();
}

asio::awaitable<StatusOr<RawRequest>> ReadSingleRequest(
    CallStream& call, std::size_t limit, const std::function<std::optional<Status>(std::string_view)>& check) {
  FrameDecoder decoder(limit);
  std::optional<std::string> first;
  for (;;) {
    while (auto item = decoder.Next()) {
      if (item->index() == 1) co_return std::get<1>(std::move(*item));
      if (!first) {
        first = std::get<0>(std::move(*item));
      } else if (auto failure = check(std::get<0>(*item))) {
        co_return std::move(*failure);
      }
    }
    auto chunk = co_await call.NextBodyChunk();
    if (!chunk) break;
    decoder.Feed(*chunk);
  }
  if (auto failure = decoder.Finish()) co_return std::move(*failure);
  if (!first) co_return Status{StatusCode::kInternal, "Missing request message."};
  RawRequest request{call.request().headers, std::move(*first)};
  for (const auto& [name, value] : call.trailers()) {
    std::erase_if(request.metadata, [&](const auto& field) { return field.first == name; });
  }
  for (const auto& field : call.trailers()) request.metadata.push_back(field);
  co_return request;
}

asio::awaitable<bool> SendMessage(CallStream& call, std::string payload, const MessageLimits& limits) {
  if (auto failure = CheckResponseLength(payload.size(), limits.max_encoding)) {
    call.SendTrailers(StatusFields(*failure));
    co_return false;
  }
  // The header and the payload go as two pieces, so the payload is never copied here.
  std::string header(kFrameHeaderSize, '\0');
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((payload.size() >> (24 - 8 * i)) & 0xFF);
  co_await call.SendData(std::move(header));
  if (!payload.empty()) co_await call.SendData(std::move(payload));
  co_return true;
}

CallHandler WithGrpcTimeout(CallHandler inner) {
  return [inner = std::move(inner)](std::shared_ptr<CallStream> call) -> asio::awaitable<void> {
    const std::string* header = FindField(call->request().headers, "grpc-timeout");
    std::optional<std::chrono::nanoseconds> timeout;
    if (header) timeout = ParseGrpcTimeout(*header);
    if (!timeout) {
      co_await inner(call);
      co_return;
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, *timeout);
    timer->async_wait([call, timer](boost::system::error_code ec) {
      if (ec || call->headers_sent() || call->finished() || call->closed()) return;
      AnswerWithStatus(*call, Status{StatusCode::kCancelled, "Timeout expired"});
      call->CancelCall();
    });
    try {
      co_await inner(call);
    } catch (...) {
      timer->cancel();
      throw;
    }
    timer->cancel();
  };
}

}  // namespace ombrix::transport
