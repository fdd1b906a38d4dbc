#pragma once
// The method bodies of the path methods: listing and walking directories, canonical and absolute
// paths, the home directory, the same-file test, file-store space, creating directories, symbolic
// links and temporary entries, deleting, moving and copying entries, changing attributes. Failures
// are answered inside the responses.

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_service.h"
#include "ombrix/service/tree/temporary_entries.h"

namespace ombrix::service::tree {

class TreeHandlers {
 public:
  // Temporary entries asked to be deleted at exit go to `temporaries`.
  TreeHandlers(std::shared_ptr<files::FileService> files, std::shared_ptr<TemporaryEntries> temporaries)
      : files_(std::move(files)), temporaries_(std::move(temporaries)) {}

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
  protocol::StreamResult<protocol::WalkDirectoryEvent> walk_directory(transport::Request<protocol::WalkDirectoryRequest> request);
  protocol::StreamResult<protocol::WalkDirectoryEvent> prefetch_directories(
      transport::Request<protocol::PrefetchDirectoriesRequest> request);
  protocol::UnaryResult<protocol::CopyResponse> copy(transport::Request<protocol::CopyRequest> request);
  protocol::UnaryResult<protocol::ChangeAttributesResponse> change_attributes(
      transport::Request<protocol::ChangeAttributesRequest> request);
  protocol::UnaryResult<protocol::CreateTemporaryEntryResponse> create_temporary_entry(
      transport::Request<protocol::CreateTemporaryEntryRequest> request);
  protocol::UnaryResult<protocol::Path> make_absolute_path(transport::Request<protocol::Path> request);
  protocol::UnaryResult<protocol::Path> get_user_home(transport::Request<protocol::Empty> request);
  protocol::UnaryResult<protocol::ExtractResponse> extract(transport::Request<protocol::ExtractRequest> request);

 private:
  std::shared_ptr<files::FileService> files_;
  std::shared_ptr<TemporaryEntries> temporaries_;
};

}  // namespace ombrix::service::tree
