#include "ombrix/service/tree/tree_handlers.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/service/files/answers.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/handlers/listing_streams.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/tree/extraction.h"
#include "ombrix/service/tree/tree_operations.h"
#include "ombrix/service/tree/walk.h"

namespace ombrix::service::tree {

namespace asio = boost::asio;
using namespace protocol;
using transport::Status;
using transport::StatusCode;
using files::Answer;
using files::Required;

namespace {

constexpr std::string_view kFsTarget = "ombrix_service::fs";
constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";

// The failed call of an operation, as its DEBUG event.
void ReportFailure(std::string_view operation, const IoFailure& cause, const std::string& path, std::string_view message) {
  OMBRIX_DEBUG(kFsTarget, "", {logging::Str("operation", operation), logging::Str("error", cause.Display()),
                                logging::Str("path", path), logging::Str("message", message)});
}

handlers::ListingError ListingErrorOf(const IoFailure& cause, const std::string& path) {
  handlers::ListingError error;
  error.path = path;
  error.message = "Failed to read directory";
  switch (cause.code) {
    case ENOENT: error.kind = handlers::ListingError::Kind::kFirst; break;
    case EPERM:
    case EACCES: error.kind = handlers::ListingError::Kind::kSecond; break;
    case ENOTDIR:
    case ELOOP: error.kind = handlers::ListingError::Kind::kThird; break;
    default:
      error.kind = handlers::ListingError::Kind::kWithDetail;
      error.detail = cause.Display();
  }
  return error;
}

asio::awaitable<Outcome<Listing>> ListNamesBlocking(std::string path) {
  // Named: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
  auto list = [path] { return ListNames(path); };
  auto outcome = co_await lifecycle::RunBlocking(list);
  if (auto* listing = std::get_if<Listing>(&outcome); listing && listing->partial)
    OMBRIX_INFO(kDefinitionTarget, "Failed to read directory fully",
                {logging::Str("path", path), logging::Str("err", listing->partial->Display())});
  co_return outcome;
}

// The kinds shared by the path queries: permission, existence, a part that is no directory, length.
enum class PathKind { kPermissionDenied, kDoesNotExist, kNotDirectory, kNameTooLong, kOther };
PathKind PathKindOf(const IoFailure& cause, bool loop_is_not_directory = true) {
  switch (cause.code) {
    case EPERM:
    case EACCES: return PathKind::kPermissionDenied;
    case ENOENT: return PathKind::kDoesNotExist;
    case ENOTDIR:
    case ELOOP: return loop_is_not_directory ? PathKind::kNotDirectory : PathKind::kOther;
    case ENAMETOOLONG: return PathKind::kNameTooLong;
    default: return PathKind::kOther;
  }
}

}  // namespace

StreamResult<DirectoryListing> TreeHandlers::list_directory(transport::Request<ListDirectoryRequest> request) {
  if (!request.message.path) co_return Required<transport::MessageStream<DirectoryListing>>("path");
  std::string path = request.message.path->path;
  auto outcome = co_await ListNamesBlocking(path);
  handlers::ListingOutcome<std::string> listing;
  if (auto* failure = std::get_if<IoFailure>(&outcome)) {
    listing = ListingErrorOf(*failure, path);
  } else {
    listing = std::move(std::get<Listing>(outcome).names);
  }
  auto channel = handlers::MakeResponseChannel<DirectoryListing>(handlers::kListingChannelCapacity);
  lifecycle::Spawn(handlers::StreamDirectoryNames(std::move(listing), std::move(channel.sender)));
  co_return Answer(std::move(channel.stream));
}

StreamResult<DirectoryListing> TreeHandlers::list_directory_with_attrs(transport::Request<ListDirectoryRequest> request) {
  if (!request.message.path) co_return Required<transport::MessageStream<DirectoryListing>>("path");
  std::string path = request.message.path->path;
  auto policy = files::SymlinkPolicyOf(request.message.symlink_policy);
  auto channel = handlers::MakeResponseChannel<DirectoryListing>(handlers::kListingChannelCapacity);
  auto outcome = co_await ListNamesBlocking(path);
  handlers::ListingOutcome<DirectoryListingEntry> listing;
  if (auto* failure = std::get_if<IoFailure>(&outcome)) {
    listing = ListingErrorOf(*failure, path);
  } else {
    auto names = std::move(std::get<Listing>(outcome).names);
    auto throttles = files_->throttles();
    auto inspect = [&path, &names, policy, throttles] {
      std::vector<DirectoryListingEntry> entries;
      for (auto& name : names) {
        std::string child = path + (path.empty() || path.back() == '/' ? "" : "/") + name;
        auto stat = files::StatPathNow(child, policy, *throttles);
        if (auto* failure = std::get_if<IoFailure>(&stat)) {
          OMBRIX_INFO(kDefinitionTarget, "Failed to get metadata",
                      {logging::Str("child_path", child), logging::Str("err", failure->Display())});
          continue;
        }
        entries.push_back(DirectoryListingEntry{std::move(name), files::ToFileInfo(std::get<files::Stat>(stat))});
      }
      return entries;
    };
    listing = co_await lifecycle::RunBlocking(inspect);
  }
  lifecycle::Spawn(handlers::StreamDirectoryEntries(std::move(listing), std::move(channel.sender)));
  co_return Answer(std::move(channel.stream));
}

UnaryResult<CanonicalizeResult> TreeHandlers::canonicalize(transport::Request<Path> request) {
  std::string path = request.message.path;
  auto resolve = [path] { return Canonical(path); };
  auto outcome = co_await lifecycle::RunBlocking(resolve);
  CanonicalizeResult result;
  if (auto* canonical = std::get_if<std::string>(&outcome)) {
    // A name that is not UTF-8 cannot travel as text: it is answered as a failure.
    if (logging::IsValidUtf8(*canonical)) {
      result.result = CanonicalizeResult::CanonicalPath{Path{*canonical}};
    } else {
      result.result = CanonicalizeResult::Other{"canonical path is not valid UTF-8"};
    }
    co_return Answer(std::move(result));
  }
  const auto& failure = std::get<IoFailure>(outcome);
  ReportFailure("canonicalize", failure, path, "Failed to canonicalize path");
  switch (PathKindOf(failure)) {
    case PathKind::kPermissionDenied: result.result = CanonicalizeResult::PermissionDenied{}; break;
    case PathKind::kDoesNotExist: result.result = CanonicalizeResult::PathDoesNotExist{}; break;
    case PathKind::kNotDirectory: result.result = CanonicalizeResult::PartIsNotDirectory{}; break;
    case PathKind::kNameTooLong: result.result = CanonicalizeResult::NameTooLong{}; break;
    case PathKind::kOther: result.result = CanonicalizeResult::Other{failure.Display()}; break;
  }
  co_return Answer(std::move(result));
}

UnaryResult<SameFileResponse> TreeHandlers::same_file(transport::Request<SameFileRequest> request) {
  if (!request.message.path1) co_return Required<SameFileResponse>("path1");
  if (!request.message.path2) co_return Required<SameFileResponse>("path2");
  auto first = request.message.path1->path, second = request.message.path2->path;
  auto compare = [first, second] { return SameFile(first, second); };
  auto outcome = co_await lifecycle::RunBlocking(compare);
  SameFileResponse response;
  if (const auto* same = std::get_if<bool>(&outcome)) {
    response.result = SameFileResponse::AreSame{*same};
    co_return Answer(std::move(response));
  }
  const auto& [which, failure] = std::get<1>(outcome);
  ReportFailure("same_file", failure, which == 1 ? first : second,
                which == 1 ? "Failed to resolve data for the first path" : "Failed to resolve data for the second path");
  Path reported{first};
  switch (PathKindOf(failure)) {
    case PathKind::kPermissionDenied: response.result = SameFileResponse::PermissionDenied{reported}; break;
    case PathKind::kDoesNotExist: response.result = SameFileResponse::PathDoesNotExist{reported}; break;
    case PathKind::kNotDirectory: response.result = SameFileResponse::PartIsNotDirectory{reported}; break;
    case PathKind::kNameTooLong: response.result = SameFileResponse::NameTooLong{reported}; break;
    case PathKind::kOther: response.result = SameFileResponse::Other{failure.Display()}; break;
  }
  co_return Answer(std::move(response));
}

UnaryResult<FileStoreResponse> TreeHandlers::file_store_info(transport::Request<FileStoreRequest> request) {
  if (!request.message.path) co_return Required<FileStoreResponse>("path");
  auto outcome = StoreSpaceOf(request.message.path->path);
  FileStoreResponse response;
  if (const auto* space = std::get_if<StoreSpace>(&outcome)) {
    response.result = FileStoreResponse::Success{FileStoreInfo{space->total, space->available}};
    co_return Answer(std::move(response));
  }
  const auto& failure = std::get<IoFailure>(outcome);
  ReportFailure("file_store_info", failure, request.message.path->path, "Failed to resolve file store");
  switch (PathKindOf(failure, false)) {
    case PathKind::kPermissionDenied: response.result = FileStoreResponse::PermissionDenied{}; break;
    case PathKind::kDoesNotExist: response.result = FileStoreResponse::DoesNotExist{}; break;
    case PathKind::kNameTooLong: response.result = FileStoreResponse::NameTooLong{}; break;
    default: response.result = FileStoreResponse::Other{failure.Display()}; break;
  }
  co_return Answer(std::move(response));
}

UnaryResult<CreateDirectoryResponse> TreeHandlers::create_directory(transport::Request<CreateDirectoryRequest> request) {
  if (!request.message.dir_path) co_return Required<CreateDirectoryResponse>("dir_path");
  auto path = request.message.dir_path->path;
  auto make = [path] { return MakeDirectory(path); };
  auto failure = co_await lifecycle::RunBlocking(make);
  CreateDirectoryResponse response;
  if (!failure) {
    response.result = CreateDirectoryResponse::Successful{};
    co_return Answer(std::move(response));
  }
  ReportFailure("create_directory", *failure, path, "Failed to create a directory in a file");
  switch (failure->code) {
    case EEXIST: response.result = CreateDirectoryResponse::DirAlreadyExists{}; break;
    case ENOENT: response.result = CreateDirectoryResponse::ParentNotFound{}; break;
    case EPERM:
    case EACCES: response.result = CreateDirectoryResponse::PermissionDenied{}; break;
    default: response.result = CreateDirectoryResponse::Other{failure->Display()}; break;
  }
  co_return Answer(std::move(response));
}

UnaryResult<CreateSymbolicLinkResponse> TreeHandlers::create_symbolic_link(
    transport::Request<CreateSymbolicLinkRequest> request) {
  if (!request.message.target) co_return Required<CreateSymbolicLinkResponse>("target");
  if (!request.message.link) co_return Required<CreateSymbolicLinkResponse>("link_path");
  auto target = request.message.target->path, link = request.message.link->path;
  auto make = [target, link] { return MakeSymlink(target, link); };
  auto failure = co_await lifecycle::RunBlocking(make);
  CreateSymbolicLinkResponse response;
  if (!failure) {
    response.result = CreateSymbolicLinkResponse::Success{};
    co_return Answer(std::move(response));
  }
  ReportFailure("create_symbolic_link", *failure, link, "Failed to create a symbolic link");
  switch (failure->code) {
    case ENOENT: response.result = CreateSymbolicLinkResponse::ErrorDoesNotExist{}; break;
    case EEXIST: response.result = CreateSymbolicLinkResponse::ErrorAlreadyExists{}; break;
    case ENOTDIR:
    case ELOOP: response.result = CreateSymbolicLinkResponse::ErrorNotDirectory{}; break;
    case EPERM:
    case EACCES: response.result = CreateSymbolicLinkResponse::ErrorPermissionDenied{}; break;
    default: response.result = CreateSymbolicLinkResponse::ErrorOther{failure->Display()}; break;
  }
  co_return Answer(std::move(response));
}

UnaryResult<DeleteResponse> TreeHandlers::delete_(transport::Request<DeleteRequest> request) {
  if (!request.message.path) co_return Required<DeleteResponse>("path");
  auto path = request.message.path->path;
  bool recursive = request.message.recursive;
  auto remove = [path, recursive] { return Remove(path, recursive); };
  auto failure = co_await lifecycle::RunBlocking(remove);
  DeleteResponse response;
  if (!failure) {
    response.result = DeleteResponse::Successful{};
    co_return Answer(std::move(response));
  }
  ReportFailure("delete", failure->cause, path, failure->message);
  switch (failure->cause.code) {
    case ENOENT: response.result = DeleteResponse::DoesNotExist{}; break;
    case ENOTEMPTY: response.result = DeleteResponse::DirNotEmpty{}; break;
    case EPERM:
    case EACCES: response.result = DeleteResponse::PermissionDenied{}; break;
    default: response.result = DeleteResponse::Other{failure->cause.Display()}; break;
  }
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
  auto source = message.source->path, target = message.target->path;
  bool follow = message.follow_links;
  auto move = [source, target, policy, follow] { return Move(source, target, policy, follow); };
  auto failure = co_await lifecycle::RunBlocking(move);
  MoveResponse response;
  if (!failure) {
    response.result = MoveResponse::Successful{};
    co_return Answer(std::move(response));
  }
  ReportFailure("move_entry", failure->cause, failure->path, failure->message.value_or(""));
  if (failure->already_exists) {
    response.result = MoveResponse::TargetExists{};
    co_return Answer(std::move(response));
  }
  switch (failure->cause.code) {
    case EPERM:
    case EACCES: response.result = MoveResponse::PermissionDenied{}; break;
    case ENOENT: response.result = MoveResponse::DoesNotExit{}; break;
    case ENAMETOOLONG: response.result = MoveResponse::NameTooLong{}; break;
    case EROFS: response.result = MoveResponse::ReadOnlyFileSystem{}; break;
    case EEXIST:
    case ENOTEMPTY: response.result = MoveResponse::TargetExists{}; break;
    case EISDIR: response.result = MoveResponse::IsDirectory{}; break;
    case EIO: response.result = MoveResponse::FileSystemError{}; break;
    default: response.result = MoveResponse::Other{failure->cause.Display()}; break;
  }
  co_return Answer(std::move(response));
}

namespace {

// The one response of a walk refused for its options.
transport::MessageStream<WalkDirectoryEvent> WalkRefusal(const std::string& path, const std::string& sentence) {
  OMBRIX_TRACE(handlers::kHandlerTarget, sentence);
  auto channel = handlers::MakeResponseChannel<WalkDirectoryEvent>(1);
  WalkDirectoryEvent event;
  event.event = WalkDirectoryEvent::Error{WalkDirectoryError{Path{path}, WalkDirectoryError::Other{sentence}}};
  auto send = [](std::shared_ptr<handlers::ResponseSender<WalkDirectoryEvent>> sender,
                 WalkDirectoryEvent event) -> asio::awaitable<void> { co_await sender->Send(std::move(event)); };
  lifecycle::Spawn(send(std::move(channel.sender), std::move(event)));
  return std::move(channel.stream);
}

CopyResponse CopyAnswer(const CopyFailure& failure) {
  CopyResponse response;
  if (failure.kind == CopyFailure::Kind::kSourceDoesNotExist) {
    response.result = CopyResponse::SourceDoesNotExist{};
  } else if (failure.kind == CopyFailure::Kind::kTargetAlreadyExists) {
    response.result = CopyResponse::TargetAlreadyExists{};
  } else {
    switch (failure.cause.code) {
      case EPERM:
      case EACCES: response.result = CopyResponse::PermissionDenied{}; break;
      case ENOENT: response.result = CopyResponse::SourceDoesNotExist{}; break;
      case ENOSPC:
      case EDQUOT: response.result = CopyResponse::NotEnoughSpace{}; break;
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

}  // namespace

StreamResult<WalkDirectoryEvent> TreeHandlers::walk_directory(transport::Request<WalkDirectoryRequest> request) {
  if (!request.message.path) co_return Required<transport::MessageStream<WalkDirectoryEvent>>("path");
  if (!request.message.options) co_return Required<transport::MessageStream<WalkDirectoryEvent>>("options");
  const auto& wire = *request.message.options;
  std::string path = request.message.path->path;
  if (wire.traversal_order != 0 && wire.traversal_order != 1)
    co_return Answer(WalkRefusal(path, "Walk directory request has unsupported manner of traversal"));
  if (wire.entry_order != 0 && wire.entry_order != 1)
    co_return Answer(WalkRefusal(path, "Walk directory request has unsupported entry order"));
  WalkOptions options{wire.traversal_order == 1, wire.entry_order == 1, wire.read_metadata, wire.yield_regular_files,
                      wire.yield_symlinks, wire.yield_directories, wire.yield_other_file_types, wire.file_contents_hash,
                      wire.max_depth < 0 ? kUnlimitedDepth : static_cast<std::uint64_t>(wire.max_depth)};
  auto items = WalkDirectory(path, options, files_->throttles());
  auto channel = handlers::MakeResponseChannel<WalkDirectoryEvent>(kWalkChannelCapacity);
  lifecycle::Spawn(ForwardWalkBatches(std::move(items), std::move(channel.sender)));
  co_return Answer(std::move(channel.stream));
}

UnaryResult<CopyResponse> TreeHandlers::copy(transport::Request<CopyRequest> request) {
  const auto& message = request.message;
  if (!message.source) co_return Required<CopyResponse>("source");
  if (!message.target) co_return Required<CopyResponse>("target");
  CopyOptions options{message.source->path, message.target->path, message.replace_existing,
                      message.copy_directory_content_recursively, message.follow_links};
  auto run = [options] { return Copy(options); };
  auto failure = co_await lifecycle::RunBlocking(run);
  if (!failure) {
    CopyResponse response;
    response.result = CopyResponse::Successful{};
    co_return Answer(std::move(response));
  }
  ReportFailure("copy", failure->cause, failure->path, failure->message.value_or(""));
  co_return Answer(CopyAnswer(*failure));
}

UnaryResult<ChangeAttributesResponse> TreeHandlers::change_attributes(transport::Request<ChangeAttributesRequest> request) {
  if (!request.message.path) co_return Required<ChangeAttributesResponse>("path");
  auto path = request.message.path->path;
  auto update = AttributesUpdateOf(request.message);
  auto change = [path, update] { return ChangeAttributes(path, update); };
  auto failure = co_await lifecycle::RunBlocking(change);
  ChangeAttributesResponse response;
  if (!failure) {
    response.result = ChangeAttributesResponse::Successful{};
    co_return Answer(std::move(response));
  }
  ReportFailure("change_attributes", *failure, path, "Failed to change attributes");
  switch (PathKindOf(*failure, false)) {
    case PathKind::kPermissionDenied: response.result = ChangeAttributesResponse::PermissionDenied{}; break;
    case PathKind::kDoesNotExist: response.result = ChangeAttributesResponse::DoesNotExist{}; break;
    case PathKind::kNameTooLong: response.result = ChangeAttributesResponse::NameTooLong{}; break;
    default: response.result = ChangeAttributesResponse::Other{failure->Display()}; break;
  }
  co_return Answer(std::move(response));
}

UnaryResult<CreateTemporaryEntryResponse> TreeHandlers::create_temporary_entry(
    transport::Request<CreateTemporaryEntryRequest> request) {
  const auto& message = request.message;
  TemporaryRequest entry{message.parent_directory ? std::optional(message.parent_directory->path) : std::nullopt,
                         message.prefix, message.suffix, message.is_directory};
  auto outcome = CreateTemporaryEntry(entry);
  CreateTemporaryEntryResponse response;
  auto text = [](const std::string& path) { return logging::IsValidUtf8(path) ? path : std::string(); };
  if (auto* path = std::get_if<std::string>(&outcome)) {
    if (message.delete_on_exit) temporaries_->Add(*path, message.is_directory);
    response.result = CreateTemporaryEntryResponse::SuccessPath{Path{text(*path)}};
    co_return Answer(std::move(response));
  }
  const auto& failure = std::get<TemporaryFailure>(outcome);
  ReportFailure(message.is_directory ? "create_temporary_directory" : "create_temporary_file", failure.cause,
                failure.directory, failure.text);
  Path directory{text(failure.directory)};
  switch (failure.cause.code) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: response.result = CreateTemporaryEntryResponse::ErrorNotDirectory{directory}; break;
    case EPERM:
    case EACCES: response.result = CreateTemporaryEntryResponse::ErrorPermissionDenied{directory}; break;
    default: response.result = CreateTemporaryEntryResponse::ErrorOther{ErrorWithPath{failure.text, directory}}; break;
  }
  co_return Answer(std::move(response));
}

UnaryResult<Path> TreeHandlers::make_absolute_path(transport::Request<Path> request) {
  auto outcome = AbsolutePath(request.message.path);
  // Without a working directory the path cannot be made absolute; it is answered unchanged.
  if (auto* failure = std::get_if<IoFailure>(&outcome)) {
    ReportFailure("make_absolute_path", *failure, request.message.path, "Failed to read the working directory");
    co_return Answer(Path{request.message.path});
  }
  co_return Answer(Path{std::get<std::string>(outcome)});
}

UnaryResult<Path> TreeHandlers::get_user_home(transport::Request<Empty>) {
  auto home = UserHome();
  // A home directory whose name is not UTF-8 cannot travel as text: it is answered as unknown.
  co_return Answer(Path{home && logging::IsValidUtf8(*home) ? *home : std::string()});
}

UnaryResult<ExtractResponse> TreeHandlers::extract(transport::Request<ExtractRequest> request) {
  if (!request.message.archive) co_return Required<ExtractResponse>("archive");
  if (!request.message.target) co_return Required<ExtractResponse>("target");
  auto archive = request.message.archive->path, target = request.message.target->path;
  auto run = [archive, target] { return ExtractArchive(archive, target); };
  std::optional<ExtractOutcome> outcome;
  try {
    outcome = co_await lifecycle::RunBlocking(run);
  } catch (const std::exception& failure) {
    co_return files::Refuse<ExtractResponse>(StatusCode::kInternal, std::string("extract join: ") + failure.what());
  }
  ExtractResponse response;
  switch (outcome->kind) {
    case ExtractOutcome::Kind::kSuccessful: response.result = ExtractResponse::Successful{}; break;
    case ExtractOutcome::Kind::kArchiveDoesNotExist: response.result = ExtractResponse::ArchiveDoesNotExist{}; break;
    case ExtractOutcome::Kind::kUnsupportedFormat: response.result = ExtractResponse::UnsupportedFormat{}; break;
    case ExtractOutcome::Kind::kPermissionDenied: response.result = ExtractResponse::PermissionDenied{}; break;
    case ExtractOutcome::Kind::kOther: response.result = ExtractResponse::Other{outcome->text}; break;
  }
  co_return Answer(std::move(response));
}

}  // namespace ombrix::service::tree
