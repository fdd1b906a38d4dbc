#include "ombrix/service/files/file_handlers.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/service/files/answers.h"
#include "ombrix/service/handlers/response_channel.h"

namespace ombrix::service::files {

namespace asio = boost::asio;
using namespace protocol;
using transport::Status;
using transport::StatusCode;

namespace {

constexpr std::string_view kHandlerTarget = "ombrix::grpc_stdio_server";

Bytes BytesOf(const std::string& data) { return Bytes(data.begin(), data.end()); }

// The special id alternative of ReadResponse and StreamingReadResponse.
ReadResponse::Result WithId(ReadResponse::Result*, std::uint64_t id) { return ReadResponse::SpecialId{id}; }
StreamingReadResponse::Result WithId(StreamingReadResponse::Result*, std::uint64_t id) {
  return StreamingReadResponse::SpecialId{id};
}

// Bytes of 4096 or more travel on the binary side channel of the multi-transport server, or on the
// special channel when the client permits it; the answer then names them by id.
template <class Result>
asio::awaitable<Result> DeliverBytes(const transport::BinaryChannel& channel, transport::SharedBytes data, bool permit) {
  using Data = std::variant_alternative_t<1, Result>;
  if (const auto* manager = std::get_if<transport::ConnectionManager>(&channel)) {
    auto sent = co_await manager->DataOrBinary(std::move(data));
    if (auto* inline_bytes = std::get_if<std::vector<std::uint8_t>>(&sent)) co_return Result(Data{std::move(*inline_bytes)});
    co_return WithId(static_cast<Result*>(nullptr), std::get<transport::BinaryId>(sent).id);
  }
  const auto& special = std::get<std::shared_ptr<transport::SpecialChannel>>(channel);
  if (!special || !permit || data->size() < 4096) co_return Result(Data{BytesOf(*data)});
  auto token = co_await special->SendOperation(std::move(data));
  co_return WithId(static_cast<Result*>(nullptr), token.value);
}

std::optional<AutoCloseFileInformation> ProtocolInfo(const std::optional<AutoCloseInfo>& info) {
  if (!info) return std::nullopt;
  AutoCloseFileInformation out;
  out.eof_position = info->eof_position;
  if (info->windows_identity) {
    out.file_identity = AutoCloseFileInformation::WindowsFileIdentity{
        WindowsFileIdentity{info->volume_serial_number, info->file_index_high, info->file_index_low}};
  } else {
    out.file_identity = AutoCloseFileInformation::PosixFileIdentity{PosixFileIdentity{info->dev, info->ino}};
  }
  return out;
}

OpenFileErrorType ErrorTypeOf(FsKind kind) {
  OpenFileErrorType type;
  switch (kind) {
    case FsKind::kDoesNotExist: type.error_type = OpenFileErrorType::ErrorDoesNotExist{true}; break;
    case FsKind::kAlreadyExists: type.error_type = OpenFileErrorType::ErrorAlreadyExists{true}; break;
    case FsKind::kPermissionDenied: type.error_type = OpenFileErrorType::ErrorPermissionDenied{true}; break;
    case FsKind::kIsDirectory: type.error_type = OpenFileErrorType::ErrorNotFile{true}; break;
    case FsKind::kBiggerThanRequestedSize: type.error_type = OpenFileErrorType::ErrorBiggerThanRequestedSize{true}; break;
    default: break;
  }
  return type;
}

// The request's options; a status text for a malformed one.
std::variant<OpenOptions, std::string> OptionsOf(const OpenFileRequest& request) {
  if (!request.read || request.write) {
    auto policy = CreationPolicyOf(request.creation_policy);
    if (!policy) return std::string("Invalid creation policy");
    return OpenOptions(WriteOptions{request.read, request.append, request.truncate, *policy, request.create_parents});
  }
  ReadOptions options;
  options.read_first_bytes = request.read_first_bytes.value_or(0);
  options.close_if_bigger_than = request.close_immediately_if_file_bigger_than;
  options.auto_close_after_eof = request.auto_close_after_eof.value_or(false);
  if (const auto& info = request.auto_close_file_information) {
    if (std::holds_alternative<std::monostate>(info->file_identity)) return std::string("Required argument: file_identity");
    AutoCloseInfo reopen;
    reopen.eof_position = info->eof_position;
    if (const auto* posix = std::get_if<AutoCloseFileInformation::PosixFileIdentity>(&info->file_identity)) {
      reopen.dev = posix->value.inode_dev;
      reopen.ino = posix->value.inode_ino;
    } else {
      const auto& windows = std::get<AutoCloseFileInformation::WindowsFileIdentity>(info->file_identity).value;
      reopen.windows_identity = true;
      reopen.volume_serial_number = windows.volume_serial_number;
      reopen.file_index_high = windows.file_index_high;
      reopen.file_index_low = windows.file_index_low;
    }
    options.reopen = reopen;
  }
  return OpenOptions(options);
}

// The end of a streaming read's producer: its outcome, or the text of its own failure.
struct ReadEnd {
  FsOutcome<std::monostate> outcome;
  std::optional<std::string> failure;
};
using ReadEndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ReadEnd)>;

StreamingReadResponse ReadFailureMessage(const ReadEnd& end) {
  StreamingReadResponse message;
  if (end.failure) {
    message.result = StreamingReadResponse::Other{"Error encountered during execution of streaming read: " + *end.failure};
    return message;
  }
  const auto& failure = std::get<FsFailure>(end.outcome);
  if (failure.kind == FsKind::kDoesNotExist) {
    message.result = StreamingReadResponse::ErrorDoesNotExist{};
  } else if (failure.kind == FsKind::kPermissionDenied) {
    message.result = StreamingReadResponse::ErrorPermissionDenied{};
  } else {
    message.result = StreamingReadResponse::Other{failure.other_text};
  }
  return message;
}

using ReadSender = handlers::ResponseSender<StreamingReadResponse>;

asio::awaitable<void> RelayStreamingRead(std::shared_ptr<ChunkQueue::Receiver> chunks, std::shared_ptr<ReadEndChannel> done,
                                         std::shared_ptr<ReadSender> sender, transport::BinaryChannel channel, bool permit) {
  while (auto chunk = co_await chunks->Receive()) {
    StreamingReadResponse message;
    message.chunk_length = (*chunk)->size();
    message.result = co_await DeliverBytes<StreamingReadResponse::Result>(channel, std::move(*chunk), permit);
    const bool sent = co_await sender->Send(std::move(message));
    if (!sent) {
      OMBRIX_TRACE(kHandlerTarget, "Client dropped the connection before receiving all the chunks in streaming read");
      chunks.reset();  // the producer's next send fails and it ends
      boost::system::error_code ignored;
      co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
  }
  boost::system::error_code ec;
  ReadEnd end = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) end.failure = "JoinError::Cancelled";
  if (!end.failure && std::holds_alternative<std::monostate>(end.outcome)) co_return;
  if (end.failure)
    OMBRIX_TRACE(kHandlerTarget, "Error encountered during execution of streaming read: " + *end.failure);
  co_await sender->Send(ReadFailureMessage(end));
}

std::string PanicText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return std::string("JoinError::Panic(") + error.what() + ")";
  } catch (...) {
    return "JoinError::Panic(...)";
  }
}

}  // namespace

UnaryResult<OpenFileResponse> FileHandlers::open_file(transport::Request<OpenFileRequest> request) {
  const auto& message = request.message;
  if (!message.path) co_return Refuse<OpenFileResponse>(StatusCode::kInvalidArgument, "Required argument: path");
  auto options = OptionsOf(message);
  if (auto* refusal = std::get_if<std::string>(&options))
    co_return Refuse<OpenFileResponse>(StatusCode::kInvalidArgument, std::move(*refusal));
  auto outcome = co_await service_->OpenFile(message.path->path, std::get<OpenOptions>(options));
  OpenFileResponse response;
  if (auto* failure = std::get_if<FsFailure>(&outcome)) {
    response.error_path = *message.path;
    response.error_type = ErrorTypeOf(failure->kind);
    if (failure->kind == FsKind::kOther) response.error_message = failure->other_text;
    co_return Answer(std::move(response));
  }
  auto& result = std::get<OpenResult>(outcome);
  if (!result.first_chunk_is_last) response.opened_file_id = result.file.id;
  if (result.first_chunk) {
    ReadResponse first;
    first.result = co_await DeliverBytes<ReadResponse::Result>(channel_, std::move(*result.first_chunk),
                                                              message.permit_special_channel.value_or(false));
    first.auto_close_file_information = ProtocolInfo(result.auto_close);
    response.first_data_chunk = std::move(first);
    response.first_data_chunk_is_last = result.first_chunk_is_last;
  }
  co_return Answer(std::move(response));
}

UnaryResult<ReadResponse> FileHandlers::read(transport::Request<ReadRequest> request) {
  const auto& message = request.message;
  auto outcome = co_await service_->ReadFile(message.opened_file_id, message.size, message.position);
  ReadResponse response;
  if (auto* failure = std::get_if<FsFailure>(&outcome)) {
    if (failure->kind == FsKind::kUnknownFile) response.result = ReadResponse::FileNotOpened{};
    else if (failure->kind == FsKind::kInvalidValue) response.result = ReadResponse::InvalidValue{};
    else response.result = ReadResponse::Other{failure->other_text};
    co_return Answer(std::move(response));
  }
  auto& result = std::get<ReadResult>(outcome);
  response.result = co_await DeliverBytes<ReadResponse::Result>(channel_, std::move(result.data), message.permit_special_channel);
  response.auto_close_file_information = ProtocolInfo(result.auto_close);
  co_return Answer(std::move(response));
}

UnaryResult<SeekResponse> FileHandlers::seek(transport::Request<SeekRequest> request) {
  const auto& message = request.message;
  if (message.whence < 0 || message.whence > 2) co_return Refuse<SeekResponse>(StatusCode::kInvalidArgument, "protocol error");
  auto outcome = co_await service_->SeekFile(message.opened_file_id, message.offset, static_cast<Whence>(message.whence));
  SeekResponse response;
  if (auto* failure = std::get_if<FsFailure>(&outcome)) {
    if (failure->kind == FsKind::kUnknownFile) response.result = SeekResponse::FileNotOpened{};
    else if (failure->kind == FsKind::kInvalidValue) response.result = SeekResponse::InvalidValue{"Invalid offset: " + std::to_string(message.offset)};
    else response.result = SeekResponse::Other{failure->other_text};
  } else {
    response.result = SeekResponse::Position{std::get<std::uint64_t>(outcome)};
  }
  co_return Answer(std::move(response));
}

UnaryResult<WriteResponse> FileHandlers::write(transport::Request<WriteRequest> request) {
  auto& message = request.message;
  transport::SharedBytes data;
  if (auto* inline_data = std::get_if<WriteRequest::Data>(&message.maybe_special)) {
    data = std::make_shared<const std::string>(inline_data->value.begin(), inline_data->value.end());
  } else if (auto* special = std::get_if<WriteRequest::SpecialId>(&message.maybe_special)) {
    auto id = special->value;
    if (const auto* manager = std::get_if<transport::ConnectionManager>(&channel_)) {
      auto received = co_await manager->ReceiveBinary(id);
      if (!received)
        co_return Refuse<WriteResponse>(StatusCode::kInvalidArgument, "No binary data in special channel, receive_id=" + std::to_string(id));
      data = std::move(*received);
    } else {
      const auto& channel = std::get<std::shared_ptr<transport::SpecialChannel>>(channel_);
      const transport::SpecialOperationToken token{id};
      auto received = co_await channel->ReceiveData(token);
      if (auto* failure = std::get_if<std::string>(&received))
        co_return Refuse<WriteResponse>(StatusCode::kInvalidArgument, "Failure in special channel: " + *failure);
      const auto& bytes = std::get<std::vector<std::uint8_t>>(received);
      data = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    }
  } else {
    OMBRIX_ERROR(kHandlerTarget, "Received no data for writing");
    co_return Refuse<WriteResponse>(StatusCode::kInvalidArgument, "no special given");
  }
  auto outcome = co_await service_->WriteFile(message.opened_file_id, message.position, std::move(data));
  WriteResponse response;
  if (auto* failure = std::get_if<FsFailure>(&outcome)) {
    if (failure->kind == FsKind::kUnknownFile) response.result = WriteResponse::FileNotOpened{};
    else if (failure->kind == FsKind::kInvalidValue) response.result = WriteResponse::InvalidValue{};
    else response.result = WriteResponse::Other{failure->other_text};
  } else {
    response.result = WriteResponse::BytesWritten{static_cast<std::uint32_t>(std::get<std::uint64_t>(outcome))};
  }
  co_return Answer(std::move(response));
}

UnaryResult<TruncateResponse> FileHandlers::truncate(transport::Request<TruncateRequest> request) {
  auto outcome = co_await service_->TruncateFile(request.message.opened_file_id, request.message.offset);
  TruncateResponse response;
  if (auto* failure = std::get_if<FsFailure>(&outcome)) {
    switch (failure->kind) {
      case FsKind::kUnknownFile: response.result = TruncateResponse::UnknownFile{}; break;
      case FsKind::kOffsetTooBig: response.result = TruncateResponse::OffsetTooBig{}; break;
      case FsKind::kReadOnlyFileSystem: response.result = TruncateResponse::ReadOnlyFs{}; break;
      default: response.result = TruncateResponse::Other{failure->other_text}; break;
    }
  } else {
    response.result = TruncateResponse::Successful{};
  }
  co_return Answer(std::move(response));
}

UnaryResult<CloseFileResponse> FileHandlers::close_file(transport::Request<CloseFileRequest> request) {
  CloseFileResponse response;
  auto outcome = co_await service_->CloseFile(request.message.opened_file_id);
  if (std::holds_alternative<FsFailure>(outcome)) response.error_message = "Closing unknown file";
  co_return Answer(std::move(response));
}

UnaryResult<StatResult> FileHandlers::stat(transport::Request<StatRequest> request) {
  const auto& kind = request.message.file_kind;
  if (std::holds_alternative<std::monostate>(kind))
    co_return Refuse<StatResult>(StatusCode::kInvalidArgument, "Required argument: file_kind");
  StatOutcome outcome;
  std::optional<std::string> error_path;
  if (const auto* by_path = std::get_if<StatRequest::FileAsPath>(&kind)) {
    if (!by_path->value.path) co_return Refuse<StatResult>(StatusCode::kInvalidArgument, "Required argument: path");
    error_path = by_path->value.path->path;
    outcome = co_await service_->StatPath(*error_path, SymlinkPolicyOf(by_path->value.symlink_policy));
  } else {
    outcome = co_await service_->Fstat(std::get<StatRequest::OpenedFileId>(kind).value);
  }
  StatResult response;
  if (const auto* stat = std::get_if<Stat>(&outcome)) {
    response.result = StatResult::FileInfo{ToFileInfo(*stat)};
  } else {
    response.result = StatResult::Error{ErrnoMessageWithPathOf(std::get<IoFailure>(outcome), error_path)};
  }
  co_return Answer(std::move(response));
}

UnaryResult<Paths> FileHandlers::get_root_directories(transport::Request<Empty>) {
  Paths paths;
  for (auto& root : FileService::RootDirectories()) paths.path.push_back(Path{std::move(root)});
  co_return Answer(std::move(paths));
}

UnaryResult<LazyOpenFileOperationResponse> FileHandlers::lazy_open_file_operation(
    transport::Request<LazyOpenFileOperationRequest> request) {
  auto& message = request.message;
  if (std::holds_alternative<std::monostate>(message.inner_request))
    co_return Refuse<LazyOpenFileOperationResponse>(StatusCode::kInvalidArgument, "Required argument: inner_request");
  if (!message.open_file_request)
    co_return Refuse<LazyOpenFileOperationResponse>(StatusCode::kInvalidArgument, "Required argument: open_file_request");
  // Requests are named: g++ 12 may destroy a temporary inside a co_await expression twice.
  transport::Request<OpenFileRequest> open_call{{}, std::move(*message.open_file_request), {}};
  auto opened = co_await open_file(std::move(open_call));
  if (!opened.ok()) co_return Refuse<LazyOpenFileOperationResponse>(opened.status().code, opened.status().message);
  LazyOpenFileOperationResponse response;
  const auto& open_response = response.open_file_response.emplace(std::move(opened.value().message));
  bool open_only = std::holds_alternative<LazyOpenFileOperationRequest::OpenOnly>(message.inner_request);
  if (open_response.error_type || open_only) co_return Answer(std::move(response));
  if (!open_response.opened_file_id)
    co_return Refuse<LazyOpenFileOperationResponse>(
        StatusCode::kFailedPrecondition, "The open closed the file again, so the inner request has no opened file");
  auto id = *open_response.opened_file_id;
  auto inner = co_await RunInner(std::move(message.inner_request), id);
  if (auto* status = std::get_if<Status>(&inner)) {
    co_await service_->CloseFile(id);
    co_return Refuse<LazyOpenFileOperationResponse>(status->code, status->message);
  }
  response.inner_response = std::move(std::get<0>(inner));
  co_return Answer(std::move(response));
}

asio::awaitable<std::variant<LazyOpenFileOperationResponse::InnerResponse, Status>> FileHandlers::RunInner(
    LazyOpenFileOperationRequest::InnerRequest inner, std::uint64_t id) {
  using Inner = LazyOpenFileOperationRequest;
  using Outer = LazyOpenFileOperationResponse;
  using Result = std::variant<Outer::InnerResponse, Status>;
  auto answer = [](auto outcome, auto wrap) -> Result {
    if (!outcome.ok()) return outcome.status();
    return Outer::InnerResponse(wrap(std::move(outcome.value().message)));
  };
  if (auto* read_request = std::get_if<Inner::Read>(&inner)) {
    read_request->value.opened_file_id = id;
    transport::Request<ReadRequest> call{{}, std::move(read_request->value), {}};
    co_return answer(co_await read(std::move(call)), [](ReadResponse r) { return Outer::Read{std::move(r)}; });
  }
  if (auto* write_request = std::get_if<Inner::Write>(&inner)) {
    write_request->value.opened_file_id = id;
    transport::Request<WriteRequest> call{{}, std::move(write_request->value), {}};
    co_return answer(co_await write(std::move(call)), [](WriteResponse r) { return Outer::Write{std::move(r)}; });
  }
  if (auto* seek_request = std::get_if<Inner::Seek>(&inner)) {
    seek_request->value.opened_file_id = id;
    transport::Request<SeekRequest> call{{}, std::move(seek_request->value), {}};
    co_return answer(co_await seek(std::move(call)), [](SeekResponse r) { return Outer::Seek{std::move(r)}; });
  }
  if (auto* stat_request = std::get_if<Inner::Stat>(&inner)) {
    if (std::holds_alternative<std::monostate>(stat_request->value.file_kind))
      stat_request->value.file_kind = StatRequest::OpenedFileId{id};
    transport::Request<StatRequest> call{{}, std::move(stat_request->value), {}};
    co_return answer(co_await stat(std::move(call)), [](StatResult r) { return Outer::Stat{std::move(r)}; });
  }
  if (auto* truncate_request = std::get_if<Inner::Truncate>(&inner)) {
    truncate_request->value.opened_file_id = id;
    transport::Request<TruncateRequest> call{{}, std::move(truncate_request->value), {}};
    co_return answer(co_await truncate(std::move(call)),
                     [](TruncateResponse r) { return Outer::Truncate{std::move(r)}; });
  }
  transport::Request<CloseFileRequest> call{{}, CloseFileRequest{id}, {}};
  co_return answer(co_await close_file(std::move(call)), [](CloseFileResponse r) { return Outer::CloseFile{std::move(r)}; });
}

StreamResult<StreamingReadResponse> FileHandlers::streaming_read(transport::Request<StreamingReadRequest> request) {
  if (!request.message.path)
    co_return Refuse<transport::MessageStream<StreamingReadResponse>>(StatusCode::kInvalidArgument, "Required argument: path");
  auto executor = co_await asio::this_coro::executor;
  auto channel = handlers::MakeResponseChannel<StreamingReadResponse>(10);
  auto [chunk_sender, chunk_receiver] = ChunkQueue::Create(10);
  auto done = std::make_shared<ReadEndChannel>(executor, 1);
  asio::co_spawn(lifecycle::WithoutSpan(executor), service_->StreamingRead(request.message.path->path, std::move(chunk_sender)),
                 [done](std::exception_ptr failure, FsOutcome<std::monostate> outcome) {
                   ReadEnd end{std::move(outcome), std::nullopt};
                   if (failure) end.failure = PanicText(failure);
                   done->try_send(boost::system::error_code{}, std::move(end));
                 });
  lifecycle::Spawn(RelayStreamingRead(std::move(chunk_receiver), done, std::move(channel.sender), channel_,
                                      request.message.permit_special_channel));
  co_return Answer(std::move(channel.stream));
}

StreamResult<StreamingWriteResponse> FileHandlers::streaming_write(RequestStream<StreamingWriteMessage> request) {
  auto service = service_;
  return StreamingWriteIntake(std::move(request), channel_,
                              [service](std::shared_ptr<service::ChunkQueue> chunks, WriteTarget target) {
                                return service->StreamingWrite(std::move(chunks), std::move(target));
                              });
}

}  // namespace ombrix::service::files
