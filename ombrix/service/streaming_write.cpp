#include "ombrix/service/streaming_write.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrix/logging/log.h"

namespace ombrix::service {

namespace asio = boost::asio;
using protocol::StreamingWriteMessage;
using protocol::StreamingWriteResponse;

namespace {

constexpr std::string_view kTarget = "ombrix::grpc_stdio_server";

using Answer = transport::StatusOr<transport::Response<transport::MessageStream<StreamingWriteResponse>>>;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, WriterOutcome)>;

Answer AnswerWith(StreamingWriteResponse response) {
  auto pending = std::make_shared<std::optional<StreamingWriteResponse>>(std::move(response));
  transport::MessageStream<StreamingWriteResponse> stream(
      [pending]() -> asio::awaitable<std::optional<transport::MessageStream<StreamingWriteResponse>::Item>> {
        if (!*pending) co_return std::nullopt;
        auto item = std::move(**pending);
        pending->reset();
        co_return transport::MessageStream<StreamingWriteResponse>::Item(std::move(item));
      });
  return Answer(transport::Response<transport::MessageStream<StreamingWriteResponse>>{{}, std::move(stream), {}});
}

Answer AnswerText(std::string text) {
  OMBRIX_TRACE(kTarget, "", {logging::Str("response", text)});
  StreamingWriteResponse response;
  response.result = StreamingWriteResponse::Other{std::move(text)};
  return AnswerWith(std::move(response));
}

enum class Cause { kNotFound, kExists, kDenied, kNoSpace, kOther };

// The cause of the writer's failure by its system code: errno, or the Win32 code on Windows.
Cause CauseOf(int code) {
#ifdef _WIN32
  switch (code) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3: return Cause::kNotFound;  // ERROR_PATH_NOT_FOUND
    case 80:   // ERROR_FILE_EXISTS
    case 183: return Cause::kExists;  // ERROR_ALREADY_EXISTS
    case 5: return Cause::kDenied;    // ERROR_ACCESS_DENIED
    case 39:   // ERROR_HANDLE_DISK_FULL
    case 112: return Cause::kNoSpace;  // ERROR_DISK_FULL
    default: return Cause::kOther;
  }
#else
  switch (code) {
    case ENOENT: return Cause::kNotFound;
    case EEXIST: return Cause::kExists;
    case EPERM:
    case EACCES: return Cause::kDenied;
    case ENOSPC:
    case EDQUOT: return Cause::kNoSpace;
    default: return Cause::kOther;
  }
#endif
}

Answer AnswerOutcome(const WriterOutcome& outcome) {
  StreamingWriteResponse response;
  if (const auto* count = std::get_if<std::uint64_t>(&outcome)) {
    response.result = StreamingWriteResponse::BytesWritten{*count};
    return AnswerWith(std::move(response));
  }
  const auto& failure = std::get<WriterFailure>(outcome);
  switch (CauseOf(failure.error_number)) {
    case Cause::kNotFound:
      response.result = StreamingWriteResponse::FileNotOpened{};
      break;
    case Cause::kExists:
      response.result = StreamingWriteResponse::DiskQuotaExceeded{};
      break;
    case Cause::kDenied:
      response.result = StreamingWriteResponse::FileSizeExceeded{};
      break;
    case Cause::kNoSpace:
      response.result = StreamingWriteResponse::InvalidValue{};
      break;
    case Cause::kOther:
      response.result = StreamingWriteResponse::Other{failure.text};
      break;
  }
  return AnswerWith(std::move(response));
}

// The end of the data for a writer that may still run: it completes on its own with what it has.
void EndData(const std::shared_ptr<ChunkQueue>& queue) {
  asio::co_spawn(queue->get_executor(), [queue]() -> asio::awaitable<void> {
    boost::system::error_code ignored;
    co_await queue->async_send(ignored, nullptr, asio::redirect_error(asio::use_awaitable, ignored));
  }, asio::detached);
}

// The payload of a special id: from the binary side channel of the multi-transport server, else
// from the special channel. A text is the answer of a failure.
asio::awaitable<std::variant<transport::SharedBytes, std::string>> FetchSpecial(const transport::BinaryChannel& channel,
                                                                               std::uint64_t id) {
  if (const auto* manager = std::get_if<transport::ConnectionManager>(&channel)) {
    auto data = co_await manager->ReceiveBinary(id);
    if (!data) co_return "Failed to receive binary data for special_id " + std::to_string(id);
    co_return *data;
  }
  const auto& special = std::get<std::shared_ptr<transport::SpecialChannel>>(channel);
  const transport::SpecialOperationToken token{id};
  auto received = co_await special->ReceiveData(token);
  if (auto* failure = std::get_if<std::string>(&received))
    co_return "Error reading a chunk from the special channel: " + *failure;
  auto& bytes = std::get<std::vector<std::uint8_t>>(received);
  co_return std::make_shared<const std::string>(bytes.begin(), bytes.end());
}

}  // namespace

protocol::StreamResult<StreamingWriteResponse> StreamingWriteIntake(
    protocol::RequestStream<StreamingWriteMessage> request, transport::BinaryChannel channel, FileWriter writer) {
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<ChunkQueue>(executor, kChunkQueueCapacity);
  transport::MessageStream<StreamingWriteMessage> input = std::move(request.message);
  request.metadata.clear();

  auto first = co_await input.Next();
  if (!first) co_return AnswerText("Client dropped connection before sending the first message");
  if (first->index() == 1) co_return AnswerText("Error receiving first chunk: " + transport::DebugString(std::get<1>(*first)));
  auto& opening = std::get<0>(*first).message;
  if (std::holds_alternative<StreamingWriteMessage::Chunk>(opening))
    co_return AnswerText("First message received contains a chunk instead of metadata");
  if (std::holds_alternative<StreamingWriteMessage::SpecialId>(opening))
    co_return AnswerText("First message received contains special id instead of metadata");
  if (std::holds_alternative<std::monostate>(opening)) co_return AnswerText("First message completely empty");
  const auto& meta = std::get<StreamingWriteMessage::Metadata>(opening).value;
  if (!meta.path) co_return Answer(transport::Status(transport::StatusCode::kInvalidArgument, "Required argument: path"));
  if (meta.creation_policy < 0 || meta.creation_policy > 2)
    co_return Answer(transport::Status(transport::StatusCode::kInvalidArgument, "Invalid creation policy"));

  // The writer runs as a task of its own; `done` is its join handle.
  auto done = std::make_shared<Done>(executor, 1);
  WriteTarget target{meta.path->path, meta.creation_policy, meta.append, meta.truncate, meta.create_parents};
  asio::co_spawn(executor, writer(queue, std::move(target)),
                 [done](std::exception_ptr failure, WriterOutcome outcome) {
                   if (failure) {
                     std::string text = "task failed";
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       text = error.what();
                     } catch (...) {
                     }
                     outcome = WriterFailure{-1, "Error encountered during execution of streaming write: JoinError::Panic(" +
                                                     text + ")"};
                   }
                   done->try_send(boost::system::error_code{}, std::move(outcome));
                 });

  std::optional<std::string> protocol_error;
  for (;;) {
    auto item = co_await input.Next();
    if (!item) break;
    if (item->index() == 1) {
      protocol_error = "Error receiving first chunk: " + transport::DebugString(std::get<1>(*item));
      break;
    }
    auto& message = std::get<0>(*item).message;
    transport::SharedBytes chunk;
    if (std::holds_alternative<StreamingWriteMessage::Metadata>(message)) {
      protocol_error = "Expected message with a chunk/special_id, got metadata";
      break;
    }
    if (std::holds_alternative<std::monostate>(message)) {
      protocol_error = "Message completely empty";
      break;
    }
    if (auto* inline_chunk = std::get_if<StreamingWriteMessage::Chunk>(&message)) {
      chunk = std::make_shared<const std::string>(inline_chunk->value.begin(), inline_chunk->value.end());
    } else {
      auto fetched = co_await FetchSpecial(channel, std::get<StreamingWriteMessage::SpecialId>(message).value);
      if (auto* failure = std::get_if<std::string>(&fetched)) {
        protocol_error = std::move(*failure);
        break;
      }
      chunk = std::move(std::get<transport::SharedBytes>(fetched));
    }
    const boost::system::error_code no_error;
    boost::system::error_code ec;
    co_await queue->async_send(no_error, std::move(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      OMBRIX_TRACE(kTarget, "Writer dropped the receiver side of the channel, aborting write");
      break;
    }
  }
  // The writer sees the end of the data; what is queued is still written.
  EndData(queue);
  if (protocol_error) co_return AnswerText(std::move(*protocol_error));
  boost::system::error_code ec;
  WriterOutcome outcome = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return AnswerText("Error encountered during execution of streaming write: JoinError::Cancelled");
  if (auto* failure = std::get_if<WriterFailure>(&outcome); failure && failure->error_number == -1)
    co_return AnswerText(failure->text);
  co_return AnswerOutcome(outcome);
}

}  // namespace ombrix::service
