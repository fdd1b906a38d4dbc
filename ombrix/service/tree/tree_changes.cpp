#include "ombrix/service/tree/tree_handlers.h"

// The tree methods that change entries: creating, deleting, moving, copying, attributes, temporary
// entries. The others are in tree_handlers.cpp.

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ombrix/service/tree/handler_steps.h"

namespace ombrix::service::tree {

using namespace handler_steps;

namespace {

// --- Creating, deleting, moving -----------------------------------------------------------------

asio::awaitable<CreateDirectoryResponse> NewDirectory(std::string path) {
  auto make = [path] { return MakeDirectory(path); };
  auto make_failed = [](IoFailure f) { return std::optional(f); };
  auto failure = co_await RunBlockingOr(make, make_failed);
  CreateDirectoryResponse response;
  if (!failure) {
    ReturnNothing();
    response.result = CreateDirectoryResponse::Successful{};
    co_return response;
  }
  ReportFailure(TreeOperation::kCreateDirectory, *failure, path, "Failed to create a directory in a file");
  switch (ErrorNumberOf(*failure)) {
    case EEXIST: response.result = CreateDirectoryResponse::DirAlreadyExists{}; break;
    case ENOENT: response.result = CreateDirectoryResponse::ParentNotFound{}; break;
    case EPERM:
    case EACCES: response.result = CreateDirectoryResponse::PermissionDenied{}; break;
    default: response.result = CreateDirectoryResponse::Other{failure->Display()}; break;
  }
  co_return response;
}

asio::awaitable<CreateSymbolicLinkResponse> NewSymbolicLink(std::string target, std::string link) {
  auto make = [target, link] { return MakeSymlink(target, link); };
  auto make_failed = [](IoFailure f) { return std::optional(f); };
  auto failure = co_await RunBlockingOr(make, make_failed);
  CreateSymbolicLinkResponse response;
  if (!failure) {
    ReturnNothing();
    response.result = CreateSymbolicLinkResponse::Success{};
    co_return response;
  }
  ReportFailure(TreeOperation::kCreateSymbolicLink, *failure, link, "Failed to create a symbolic link");
  switch (ErrorNumberOf(*failure)) {
    case ENOENT: response.result = CreateSymbolicLinkResponse::ErrorDoesNotExist{}; break;
    case EEXIST: response.result = CreateSymbolicLinkResponse::ErrorAlreadyExists{}; break;
    case ENOTDIR:
    case ELOOP: response.result = CreateSymbolicLinkResponse::ErrorNotDirectory{}; break;
    case EPERM:
    case EACCES: response.result = CreateSymbolicLinkResponse::ErrorPermissionDenied{}; break;
    default: response.result = CreateSymbolicLinkResponse::ErrorOther{failure->Display()}; break;
  }
  co_return response;
}

asio::awaitable<DeleteResponse> DeleteEntry(std::string path, bool recursive) {
  auto remove = [path, recursive] { return Remove(path, recursive); };
  auto remove_failed = [](IoFailure f) { return std::optional(RemoveFailure{f, "Failed to delete a file"}); };
  auto failure = co_await RunBlockingOr(remove, remove_failed);
  DeleteResponse response;
  if (!failure) {
    ReturnNothing();
    response.result = DeleteResponse::Successful{};
    co_return response;
  }
  ReportFailure(TreeOperation::kDelete, failure->cause, path, failure->message);
  switch (ErrorNumberOf(failure->cause)) {
    case ENOENT: response.result = DeleteResponse::DoesNotExist{}; break;
    case ENOTEMPTY: response.result = DeleteResponse::DirNotEmpty{}; break;
    case EPERM:
    case EACCES: response.result = DeleteResponse::PermissionDenied{}; break;
    default: response.result = DeleteResponse::Other{failure->cause.Display()}; break;
  }
  co_return response;
}

asio::awaitable<MoveResponse> MoveTo(std::string source, std::string target, ReplacePolicy policy, bool follow) {
  auto move = [source, target, policy, follow] { return Move(source, target, policy, follow); };
  auto move_failed = [source](IoFailure f) { return std::optional(MoveFailure{f, false, source, std::nullopt}); };
  auto failure = co_await RunBlockingOr(move, move_failed);
  MoveResponse response;
  if (!failure) {
    ReturnNothing();
    response.result = MoveResponse::Successful{};
    co_return response;
  }
  if (failure->already_exists) {
    ReportFailure("AlreadyExists", failure->path, failure->message);
    response.result = MoveResponse::TargetExists{};
    co_return response;
  }
  ReportFailure(TreeOperation::kMove, failure->cause, failure->path, failure->message);
  switch (ErrorNumberOf(failure->cause)) {
    case EPERM:
    case EACCES: response.result = MoveResponse::PermissionDenied{}; break;
    case ENOENT: response.result = MoveResponse::DoesNotExit{}; break;
    case ENAMETOOLONG: response.result = MoveResponse::NameTooLong{}; break;
    case EROFS: response.result = MoveResponse::ReadOnlyFileSystem{}; break;
    case EEXIST: response.result = MoveResponse::TargetExists{}; break;
    case EISDIR: response.result = MoveResponse::IsDirectory{}; break;
    case EIO: response.result = MoveResponse::FileSystemError{}; break;
    default: response.result = MoveResponse::Other{failure->cause.Display()}; break;
  }
  co_return response;
}

CopyResponse CopyAnswer(const CopyFailure& failure) {
  CopyResponse response;
  if (failure.kind == CopyFailure::Kind::kSourceDoesNotExist) {
    response.result = CopyResponse::SourceDoesNotExist{};
  } else if (failure.kind == CopyFailure::Kind::kTargetAlreadyExists) {
    response.result = CopyResponse::TargetAlreadyExists{};
  } else {
    switch (ErrorNumberOf(failure.cause)) {
      case EPERM:
      case EACCES: response.result = CopyResponse::PermissionDenied{}; break;
      case ENOENT: response.result = CopyResponse::SourceDoesNotExist{}; break;
      case ENOSPC:
      case kQuotaExceeded: response.result = CopyResponse::NotEnoughSpace{}; break;
      case ENOTEMPTY: response.result = CopyResponse::TargetDirNotEmpty{}; break;
      case EIO: response.result = CopyResponse::InternalFileSystemError{}; break;
      case ENAMETOOLONG: response.result = CopyResponse::NameTooLong{}; break;
      case EROFS: response.result = CopyResponse::ReadOnlyFileSystem{}; break;
      case EEXIST: response.result = CopyResponse::TargetAlreadyExists{}; break;
      default: response.result = CopyResponse::Other{failure.cause.Display()}; break;
    }
  }
  return response;
}

asio::awaitable<CopyResponse> CopyEntry(CopyOptions options) {
  auto run = [options] { return Copy(options); };
  auto run_failed = [options](IoFailure f) {
    return std::optional(CopyFailure{CopyFailure::Kind::kFromCause, f, options.source, std::nullopt});
  };
  auto failure = co_await RunBlockingOr(run, run_failed);
  if (!failure) {
    ReturnNothing();
    CopyResponse response;
    response.result = CopyResponse::Successful{};
    co_return response;
  }
  switch (failure->kind) {
    case CopyFailure::Kind::kSourceDoesNotExist: ReportFailure("DoesNotExist", failure->path, failure->message); break;
    case CopyFailure::Kind::kTargetAlreadyExists: ReportFailure("AlreadyExists", failure->path, failure->message); break;
    case CopyFailure::Kind::kFromCause: ReportFailure(TreeOperation::kCopy, failure->cause, failure->path, failure->message); break;
  }
  co_return CopyAnswer(*failure);
}

asio::awaitable<ChangeAttributesResponse> ChangeEntryAttributes(std::string path, AttributeChange update) {
  auto change = [path, update] { return ChangeAttributes(path, update); };
  auto change_failed = [](IoFailure f) { return std::optional(f); };
  auto failure = co_await RunBlockingOr(change, change_failed);
  ChangeAttributesResponse response;
  if (!failure) {
    ReturnNothing();
    response.result = ChangeAttributesResponse::Successful{};
    co_return response;
  }
  ReportFailure(TreeOperation::kChangeAttributes, *failure, path, "Failed to change attributes");
  switch (PathKindOf(*failure, false)) {
    case PathKind::kPermissionDenied: response.result = ChangeAttributesResponse::PermissionDenied{}; break;
    case PathKind::kDoesNotExist: response.result = ChangeAttributesResponse::DoesNotExist{}; break;
    case PathKind::kNameTooLong: response.result = ChangeAttributesResponse::NameTooLong{}; break;
    default: response.result = ChangeAttributesResponse::Other{failure->Display()}; break;
  }
  co_return response;
}

// The whole creation is one blocking task.
asio::awaitable<CreateTemporaryEntryResponse> NewTemporaryEntry(TemporaryRequest entry, bool delete_on_exit,
                                                                std::shared_ptr<TemporaryEntries> temporaries) {
  auto create = [entry] { return CreateTemporaryEntry(entry); };
  auto create_failed = [&entry](IoFailure f) -> std::variant<std::string, TemporaryFailure> {
    std::string text = f.Display();
    return TemporaryFailure{entry.parent_directory.value_or(""), std::move(f), std::move(text)};
  };
  auto outcome = co_await RunBlockingOr(create, create_failed);
  CreateTemporaryEntryResponse response;
  auto text = [](const std::string& path) { return logging::LossyUtf8(path); };
  if (auto* path = std::get_if<std::string>(&outcome)) {
    files::ReportReturn([path] { return logging::DebugQuote(*path); });
    if (delete_on_exit) temporaries->Add(*path, entry.directory);
    response.result = CreateTemporaryEntryResponse::SuccessPath{Path{text(*path)}};
    co_return response;
  }
  const auto& failure = std::get<TemporaryFailure>(outcome);
  ReportFailure(TreeOperation::kTemporary, failure.cause, failure.directory, failure.text);
  Path directory{text(failure.directory)};
  switch (ErrorNumberOf(failure.cause)) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: response.result = CreateTemporaryEntryResponse::ErrorNotDirectory{directory}; break;
    case EPERM:
    case EACCES: response.result = CreateTemporaryEntryResponse::ErrorPermissionDenied{directory}; break;
    default: response.result = CreateTemporaryEntryResponse::ErrorOther{ErrorWithPath{failure.text, directory}}; break;
  }
  co_return response;
}

}  // namespace

UnaryResult<CreateDirectoryResponse> TreeHandlers::create_directory(transport::Request<CreateDirectoryRequest> request) {
  if (!request.message.dir_path) co_return Required<CreateDirectoryResponse>("dir_path");
  auto path = request.message.dir_path->path;
  std::vector<logging::Field> fields{PathField("path", path)};
  auto response = co_await InFsSpan("create_directory", std::move(fields), NewDirectory(path));
  co_return Answer(std::move(response));
}

UnaryResult<CreateSymbolicLinkResponse> TreeHandlers::create_symbolic_link(
    transport::Request<CreateSymbolicLinkRequest> request) {
  if (!request.message.target) co_return Required<CreateSymbolicLinkResponse>("target");
  if (!request.message.link) co_return Required<CreateSymbolicLinkResponse>("link_path");
  auto target = request.message.target->path, link = request.message.link->path;
  std::vector<logging::Field> fields{PathField("target", target), PathField("link_path", link)};
  auto response = co_await InFsSpan("create_symbolic_link", std::move(fields), NewSymbolicLink(target, link));
  co_return Answer(std::move(response));
}

UnaryResult<DeleteResponse> TreeHandlers::delete_(transport::Request<DeleteRequest> request) {
  if (!request.message.path) co_return Required<DeleteResponse>("path");
  auto path = request.message.path->path;
  bool recursive = request.message.recursive;
  std::vector<logging::Field> fields{PathField("path", path), logging::Num("recursive", recursive)};
  auto response = co_await InFsSpan("delete", std::move(fields), DeleteEntry(path, recursive));
  co_return Answer(std::move(response));
}

UnaryResult<MoveResponse> TreeHandlers::move_entry(transport::Request<MoveRequest> request) {
  const auto& message = request.message;
  if (!message.source) co_return Required<MoveResponse>("source");
  if (!message.target) co_return Required<MoveResponse>("target");
  if (std::holds_alternative<std::monostate>(message.replace_existing)) co_return Required<MoveResponse>("replace_existing");
  auto policy = std::holds_alternative<MoveRequest::ReplaceEverything>(message.replace_existing) ? ReplacePolicy::kReplaceEverything
                : std::holds_alternative<MoveRequest::DoNotReplaceDirectories>(message.replace_existing)
                    ? ReplacePolicy::kDoNotReplaceDirectories
                    : ReplacePolicy::kDoNotReplace;
  const char* policy_name = policy == ReplacePolicy::kReplaceEverything        ? "ReplaceEverything"
                            : policy == ReplacePolicy::kDoNotReplaceDirectories ? "DoNotReplaceDirectories"
                                                                                 : "DoNotReplace";
  auto source = message.source->path, target = message.target->path;
  bool follow = message.follow_links;
  std::vector<logging::Field> fields{PathField("source", source), PathField("target", target),
                                     logging::Raw("replace_existing", policy_name), logging::Num("follow_links", follow)};
  auto response = co_await InFsSpan("move_entry", std::move(fields), MoveTo(source, target, policy, follow));
  co_return Answer(std::move(response));
}

UnaryResult<CopyResponse> TreeHandlers::copy(transport::Request<CopyRequest> request) {
  const auto& message = request.message;
  if (!message.source) co_return Required<CopyResponse>("source");
  if (!message.target) co_return Required<CopyResponse>("target");
  CopyOptions options{message.source->path, message.target->path, message.replace_existing,
                      message.copy_directory_content_recursively, message.follow_links};
  std::vector<logging::Field> fields{logging::Raw("options", options.DebugForm())};
  auto response = co_await InFsSpan("copy", std::move(fields), CopyEntry(options));
  co_return Answer(std::move(response));
}

UnaryResult<ChangeAttributesResponse> TreeHandlers::change_attributes(transport::Request<ChangeAttributesRequest> request) {
  if (!request.message.path) co_return Required<ChangeAttributesResponse>("path");
  auto path = request.message.path->path;
  auto update = AttributeChangeOf(request.message);
  std::vector<logging::Field> fields{PathField("path", path), logging::Raw("update", TextOf(update.update))};
  auto response = co_await InFsSpan("change_attributes", std::move(fields), ChangeEntryAttributes(path, update));
  co_return Answer(std::move(response));
}

UnaryResult<CreateTemporaryEntryResponse> TreeHandlers::create_temporary_entry(
    transport::Request<CreateTemporaryEntryRequest> request) {
  const auto& message = request.message;
  TemporaryRequest entry{message.parent_directory ? std::optional(message.parent_directory->path) : std::nullopt,
                         message.prefix, message.suffix, message.is_directory};
  auto parent = entry.parent_directory ? "Some(" + logging::DebugQuote(*entry.parent_directory) + ")" : std::string("None");
  std::vector<logging::Field> fields{logging::Raw("parent_directory", parent), logging::Str("prefix", entry.prefix),
                                     logging::Str("suffix", entry.suffix), logging::Num("delete_on_exit", message.delete_on_exit)};
  auto response = co_await InFsSpan(entry.directory ? "create_temporary_directory" : "create_temporary_file", std::move(fields),
                                    NewTemporaryEntry(entry, message.delete_on_exit, temporaries_));
  co_return Answer(std::move(response));
}

}  // namespace ombrix::service::tree
