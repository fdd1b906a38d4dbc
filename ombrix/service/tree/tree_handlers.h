#pragma once
// The method bodies of the path methods: listing directories (names, or names with attributes),
// canonical paths, the same-file test, file-store space, creating directories and symbolic links,
// deleting and moving entries. Failures are answered inside the responses.

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_service.h"

namespace ombrix::service::tree {

class TreeHandlers {
 public:
  explicit TreeHandlers(std::shared_ptr<files::FileService> files) : files_(std::move(files)) {}

  protocol::StreamResult<protocol::DirectoryListing> list_directory(transport::Request<protocol::ListDirectoryRequest> request);
  protocol::StreamResult<protocol::DirectoryListing> list_directory_with_attrs(
      transport::Request<protocol::ListDirectoryRequest> request);
  protocol::UnaryResult<protocol::CanonicalizeResult> canonicalize(transport::Request<protocol::Path> request);
  protocol::UnaryResult<protocol::SameFileResponse> same_file(transport::Request<protocol::SameFileRequest> request);
  protocol::UnaryResult<protocol::FileStoreResponse> file_store_info(transport::Request<protocol::FileStoreRequest> request);
  protocol::UnaryResult<protocol::CreateDirectoryResponse> create_directory(
      transport::Request<protocol::CreateDirectoryRequest> request);
  protocol::UnaryResult<protocol::CreateSymbolicLinkResponse> create_symbolic_link(
      transport::Request<protocol::CreateSymbolicLinkRequest> request);
  protocol::UnaryResult<protocol::DeleteResponse> delete_(transport::Request<protocol::DeleteRequest> request);
  protocol::UnaryResult<protocol::MoveResponse> move_entry(transport::Request<protocol::MoveRequest> request);

 private:
  std::shared_ptr<files::FileService> files_;
};

}  // namespace ombrix::service::tree
