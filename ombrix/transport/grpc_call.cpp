#include "ombrix/transport/grpc_call.h"

#include <boost/container/small_vector.hpp>

namespace ombrix::transport {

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

bool RefusedEncoding(CallStream& call) {
  auto refusal = CheckRequestEncoding(call.request().headers);
  if (refusal) AnswerWithStatus(call, *refusal);
  return refusal.has_value();
}

void SendSuccessHead(CallStream& call, const Metadata& response_metadata) {
  boost::container::small_vector<HeaderView, 8> fields;
  for (const auto& [name, value] : response_metadata)
    if (!IsReservedHeader(name)) fields.emplace_back(name, value);
  fields.emplace_back("content-type", "application/grpc");
  call.SendHeaders(fields);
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

Metadata SingleRequestReader::TakeMetadata() {
  Metadata metadata = call_.TakeRequestHeaders();
  const Metadata& trailers = call_.trailers();
  if (trailers.empty()) return metadata;
  for (const auto& [name, value] : trailers) {
    std::erase_if(metadata, [&](const auto& field) { return field.first == name; });
  }
  metadata.insert(metadata.end(), trailers.begin(), trailers.end());
  return metadata;
}

bool SingleRequestReader::Finish() {
  if (auto failure = decoder_.Finish()) return Fail(std::move(*failure));
  if (!has_first_) return Fail(Status{StatusCode::kInternal, "Missing request message."});
  return true;
}

bool QueueMessage(CallStream& call, Payload payload, const MessageLimits& limits) {
  const std::size_t length = payload.size();
  if (auto failure = CheckResponseLength(length, limits.max_encoding)) {
    call.SendTrailers(StatusFields(*failure));
    return false;
  }
  // The header and the payload go as pieces of their own, so the payload is never copied here.
  std::string header(kFrameHeaderSize, '\0');
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  call.QueueData(std::move(header));
  if (!payload.owner) {
    call.QueueData(std::move(payload.bytes));
    return true;
  }
  for (auto run : payload.runs) call.QueueData(run, payload.owner);
  return true;
}

void AnswerEncoded(CallStream& call, Response<Payload> response, const MessageLimits& limits) {
  SendSuccessHead(call, response.metadata);
  if (QueueMessage(call, std::move(response.message), limits)) call.SendTrailers(StatusFields(Status::Ok()));
}

boost::asio::awaitable<void> ServeCall(std::shared_ptr<CallStream> call, const EncodedUnaryMethod& method,
                                       MessageLimits limits, [[maybe_unused]] std::shared_ptr<const void> hold) {
  if (RefusedEncoding(*call)) co_return;
  SingleRequestReader reader(*call, limits.decoding());
  while (!reader.Advance(method.check)) co_await call->BodyArrival();
  if (reader.failure()) {
    AnswerWithStatus(*call, *reader.failure());
    co_return;
  }
  auto operation = method.start(reader.TakeMetadata(), reader.payload());
  if (!operation.ok()) {
    AnswerWithStatus(*call, operation.status());
    co_return;
  }
  auto result = co_await std::move(operation.value());
  if (!result.ok()) {
    AnswerWithStatus(*call, result.status());
    co_return;
  }
  AnswerEncoded(*call, std::move(result.value()), limits);
}

void ArmGrpcTimeout(CallStream& call) {
  const std::string* header = FindField(call.request().headers, "grpc-timeout");
  if (!header) return;
  auto timeout = ParseGrpcTimeout(*header);
  if (!timeout) return;
  call.SetDeadline(*timeout, [](CallStream& expired) {
    AnswerWithStatus(expired, Status{StatusCode::kCancelled, "Timeout expired"});
    expired.CancelCall();
  });
}

}  // namespace ombrix::transport
