#pragma once
// The method bodies of the opened-file methods (OpenFile, Read, Seek, Write, Truncate, CloseFile),
// Stat, GetRootDirectories and the streaming transfers, over the agent's file service. Failures of
// the file work are answered inside the responses; a gRPC status only refuses a malformed request.

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_service.h"
#include "ombrix/transport/serve_transport.h"

namespace ombrix::service::files {

class FileHandlers {
 public:
  FileHandlers(std::shared_ptr<FileService> service, transport::BinaryChannel channel)
      : service_(std::move(service)), channel_(std::move(channel)) {}

  protocol::UnaryResult<protocol::OpenFileResponse> open_file(transport::Request<protocol::OpenFileRequest> request);
  protocol::UnaryResult<protocol::ReadResponse> read(transport::Request<protocol::ReadRequest> request);
  protocol::UnaryResult<protocol::SeekResponse> seek(transport::Request<protocol::SeekRequest> request);
  protocol::UnaryResult<protocol::WriteResponse> write(transport::Request<protocol::WriteRequest> request);
  protocol::UnaryResult<protocol::TruncateResponse> truncate(transport::Request<protocol::TruncateRequest> request);
  protocol::UnaryResult<protocol::CloseFileResponse> close_file(transport::Request<protocol::CloseFileRequest> request);
  protocol::UnaryResult<protocol::StatResult> stat(transport::Request<protocol::StatRequest> request);
  protocol::UnaryResult<protocol::Paths> get_root_directories(transport::Request<protocol::Empty> request);
  // OpenFile, then one operation on the file it opened; a failed operation closes the file again.
  protocol::UnaryResult<protocol::LazyOpenFileOperationResponse> lazy_open_file_operation(
      transport::Request<protocol::LazyOpenFileOperationRequest> request);
  protocol::StreamResult<protocol::StreamingReadResponse> streaming_read(
      transport::Request<protocol::StreamingReadRequest> request);
  protocol::StreamResult<protocol::StreamingWriteResponse> streaming_write(
      protocol::RequestStream<protocol::StreamingWriteMessage> request);

 private:
  // The inner operation of a lazy call on the opened file `id`: its response, or its status.
  boost::asio::awaitable<std::variant<protocol::LazyOpenFileOperationResponse::InnerResponse, transport::Status>> RunInner(
      protocol::LazyOpenFileOperationRequest::InnerRequest inner, std::uint64_t id);

  std::shared_ptr<FileService> service_;
  transport::BinaryChannel channel_;
};

}  // namespace ombrix::service::files
