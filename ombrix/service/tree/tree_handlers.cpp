#include "ombrix/service/tree/tree_handlers.h"

// The tree methods that read: listing, paths, walking and prefetching, the home directory,
// extraction. Those that change entries are in tree_changes.cpp.

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ombrix/service/handlers/listing_streams.h"
#include "ombrix/service/tree/handler_steps.h"
#include "ombrix/service/tree/path_separators.h"
#include "ombrix/service/tree/extraction.h"
#include "ombrix/service/tree/prefetch.h"

namespace ombrix::service::tree {

using namespace handler_steps;

namespace {

std::string QuotedList(const std::vector<std::string>& names) {
  std::string text = "[";
  for (const auto& name : names) text += (text.size() > 1 ? ", " : "") + logging::DebugQuote(name);
  return text + "]";
}

handlers::ListingError ListingErrorOf(const IoFailure& cause, const std::string& path) {
  handlers::ListingError error;
  error.path = path;
  error.message = "Failed to read directory";
  switch (ErrorNumberOf(cause)) {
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
  auto list_failed = [](IoFailure f) -> Outcome<Listing> { return f; };
  auto outcome = co_await RunBlockingOr(list, list_failed);
  if (auto* listing = std::get_if<Listing>(&outcome); listing && listing->partial)
    OMBRIX_INFO(kDefinitionTarget, "Failed to read directory fully",
                {logging::Str("path", path), logging::Str("err", listing->partial->Display())});
  co_return outcome;
}

// --- Listing ------------------------------------------------------------------------------------

asio::awaitable<transport::MessageStream<DirectoryListing>> ListDirectory(std::string path) {
  auto outcome = co_await ListNamesBlocking(path);
  handlers::ListingOutcome<std::string> listing;
  if (auto* failure = std::get_if<IoFailure>(&outcome)) {
    ReportFailure(TreeOperation::kList, *failure, path, "Failed to read directory");
    listing = ListingErrorOf(*failure, path);
  } else {
    listing = std::move(std::get<Listing>(outcome).names);
    files::ReportReturn([&] { return QuotedList(std::get<0>(listing)); });
  }
  auto channel = handlers::MakeResponseChannel<DirectoryListing>(handlers::kListingChannelCapacity);
  lifecycle::Spawn(handlers::StreamDirectoryNames(std::move(listing), std::move(channel.sender)));
  co_return std::move(channel.stream);
}

asio::awaitable<transport::MessageStream<DirectoryListing>> ListDirectoryWithAttrs(
    std::string path, files::SymlinkPolicy policy, std::shared_ptr<files::TimeLogThrottles> throttles) {
  auto outcome = co_await ListNamesBlocking(path);
  handlers::ListingOutcome<DirectoryListingEntry> listing;
  if (auto* failure = std::get_if<IoFailure>(&outcome)) {
    ReportFailure(TreeOperation::kList, *failure, path, "Failed to read directory");
    listing = ListingErrorOf(*failure, path);
  } else {
    auto names = std::move(std::get<Listing>(outcome).names);
    auto inspect = [&path, &names, policy, throttles] {
      std::vector<DirectoryListingEntry> entries;
      for (auto& name : names) {
        std::string child = path.empty() ? name : JoinPath(path, name);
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
    files::ReportReturn([&] {
      std::string text = "[";
      for (const auto& entry : std::get<0>(listing)) text += (text.size() > 1 ? ", " : "") + TextOf(entry);
      return text + "]";
    });
  }
  auto channel = handlers::MakeResponseChannel<DirectoryListing>(handlers::kListingChannelCapacity);
  lifecycle::Spawn(handlers::StreamDirectoryEntries(std::move(listing), std::move(channel.sender)));
  co_return std::move(channel.stream);
}

// --- Paths --------------------------------------------------------------------------------------

asio::awaitable<CanonicalizeResult> CanonicalPath(std::string path) {
  auto resolve = [path] { return Canonical(path); };
  auto resolve_failed = [](IoFailure f) -> Outcome<std::string> { return f; };
  auto outcome = co_await RunBlockingOr(resolve, resolve_failed);
  CanonicalizeResult result;
  if (auto* canonical = std::get_if<std::string>(&outcome)) {
    files::ReportReturn([&] { return logging::DebugQuote(*canonical); });
    result.result = CanonicalizeResult::CanonicalPath{Path{logging::LossyUtf8(*canonical)}};
    co_return result;
  }
  const auto& failure = std::get<IoFailure>(outcome);
  ReportFailure(TreeOperation::kCanonicalize, failure, path, "Failed to canonicalize path");
  switch (PathKindOf(failure)) {
    case PathKind::kPermissionDenied: result.result = CanonicalizeResult::PermissionDenied{}; break;
    case PathKind::kDoesNotExist: result.result = CanonicalizeResult::PathDoesNotExist{}; break;
    case PathKind::kNotDirectory: result.result = CanonicalizeResult::PartIsNotDirectory{}; break;
    case PathKind::kNameTooLong: result.result = CanonicalizeResult::NameTooLong{}; break;
    case PathKind::kOther: result.result = CanonicalizeResult::Other{failure.Display()}; break;
  }
  co_return result;
}

asio::awaitable<SameFileResponse> CompareFiles(std::string first, std::string second) {
  auto compare = [first, second] { return SameFile(first, second); };
  auto outcome = co_await lifecycle::RunBlocking(compare);
  SameFileResponse response;
  if (const auto* same = std::get_if<bool>(&outcome)) {
    files::ReportReturn([same] { return std::string(*same ? "true" : "false"); });
    response.result = SameFileResponse::AreSame{*same};
    co_return response;
  }
  const auto& [which, failure] = std::get<1>(outcome);
  ReportFailure(TreeOperation::kSameFile, failure, which == 1 ? first : second, SameFileFailureMessage(which));
  Path reported{first};
  switch (PathKindOf(failure)) {
    case PathKind::kPermissionDenied: response.result = SameFileResponse::PermissionDenied{reported}; break;
    case PathKind::kDoesNotExist: response.result = SameFileResponse::PathDoesNotExist{reported}; break;
    case PathKind::kNotDirectory: response.result = SameFileResponse::PartIsNotDirectory{reported}; break;
    case PathKind::kNameTooLong: response.result = SameFileResponse::NameTooLong{reported}; break;
    case PathKind::kOther: response.result = SameFileResponse::Other{failure.Display()}; break;
  }
  co_return response;
}

// The store query runs on the calling task: statvfs does not wait for the disk.
asio::awaitable<FileStoreResponse> StoreInfo(std::string path) {
  // On the blocking pool, not on the connection's loop: a hung mount holds up this call only.
  auto query = [path] { return StoreSpaceOf(path); };
  auto query_failed = [](IoFailure f) -> Outcome<StoreSpace> { return f; };
  auto outcome = co_await RunBlockingOr(query, query_failed);
  FileStoreResponse response;
  if (const auto* space = std::get_if<StoreSpace>(&outcome)) {
    FileStoreInfo info{space->total, space->available};
    files::ReportReturn([&] { return TextOf(info); });
    response.result = FileStoreResponse::Success{info};
    co_return response;
  }
  const auto& failure = std::get<IoFailure>(outcome);
  ReportFailure(TreeOperation::kFileStore, failure, path, "Failed to resolve file store");
  switch (PathKindOf(failure, false)) {
    case PathKind::kPermissionDenied: response.result = FileStoreResponse::PermissionDenied{}; break;
    case PathKind::kDoesNotExist: response.result = FileStoreResponse::DoesNotExist{}; break;
    case PathKind::kNameTooLong: response.result = FileStoreResponse::NameTooLong{}; break;
    default: response.result = FileStoreResponse::Other{failure.Display()}; break;
  }
  co_return response;
}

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

std::string StreamForm(std::size_t capacity) { return "ReceiverStream { capacity: " + std::to_string(capacity) + " }"; }

asio::awaitable<transport::MessageStream<WalkDirectoryEvent>> Walk(std::string path, WalkDirectoryOptions wire,
                                                                   std::shared_ptr<files::TimeLogThrottles> throttles) {
  if (wire.traversal_order != 0 && wire.traversal_order != 1)
    co_return WalkRefusal(path, "Walk directory request has unsupported manner of traversal");
  if (wire.entry_order != 0 && wire.entry_order != 1)
    co_return WalkRefusal(path, "Walk directory request has unsupported entry order");
  WalkOptions options{wire.traversal_order == 1, wire.entry_order == 1, wire.read_metadata, wire.yield_regular_files,
                      wire.yield_symlinks, wire.yield_directories, wire.yield_other_file_types, wire.file_contents_hash,
                      wire.max_depth < 0 ? kUnlimitedDepth : static_cast<std::uint64_t>(wire.max_depth)};
  auto items = WalkDirectory(path, options, std::move(throttles));
  auto channel = handlers::MakeResponseChannel<WalkDirectoryEvent>(kWalkChannelCapacity);
  // On a strand: the forwarder's two waits are cancelled from each other's completion.
  lifecycle::SpawnCancellable(lifecycle::AgentRuntime::Current().workers(),
                              ForwardWalkBatches(std::move(items), std::move(channel.sender)))
      .Detach();
  files::ReportReturn([] { return StreamForm(kWalkChannelCapacity); });
  co_return std::move(channel.stream);
}

}  // namespace

StreamResult<DirectoryListing> TreeHandlers::list_directory(transport::Request<ListDirectoryRequest> request) {
  if (!request.message.path) co_return Required<transport::MessageStream<DirectoryListing>>("path");
  std::string path = request.message.path->path;
  std::vector<logging::Field> fields{PathField("path", path)};
  auto stream = co_await InFsSpan("list_directory", std::move(fields), ListDirectory(path));
  co_return Answer(std::move(stream));
}

StreamResult<DirectoryListing> TreeHandlers::list_directory_with_attrs(transport::Request<ListDirectoryRequest> request) {
  if (!request.message.path) co_return Required<transport::MessageStream<DirectoryListing>>("path");
  std::string path = request.message.path->path;
  auto policy = files::SymlinkPolicyOf(request.message.symlink_policy);
  std::vector<logging::Field> fields{PathField("path", path), logging::Raw("resolve_symlinks", files::NameOf(policy))};
  auto stream = co_await InFsSpan("list_directory_with_attrs", std::move(fields),
                                  ListDirectoryWithAttrs(path, policy, files_->throttles()));
  co_return Answer(std::move(stream));
}

UnaryResult<CanonicalizeResult> TreeHandlers::canonicalize(transport::Request<Path> request) {
  std::vector<logging::Field> fields{PathField("path", request.message.path)};
  auto result = co_await InFsSpan("canonicalize", std::move(fields), CanonicalPath(request.message.path));
  co_return Answer(std::move(result));
}

UnaryResult<SameFileResponse> TreeHandlers::same_file(transport::Request<SameFileRequest> request) {
  if (!request.message.path1) co_return Required<SameFileResponse>("path1");
  if (!request.message.path2) co_return Required<SameFileResponse>("path2");
  auto first = request.message.path1->path, second = request.message.path2->path;
  std::vector<logging::Field> fields{PathField("path1", first), PathField("path2", second)};
  auto response = co_await InFsSpan("same_file", std::move(fields), CompareFiles(first, second));
  co_return Answer(std::move(response));
}

UnaryResult<FileStoreResponse> TreeHandlers::file_store_info(transport::Request<FileStoreRequest> request) {
  if (!request.message.path) co_return Required<FileStoreResponse>("path");
  auto path = request.message.path->path;
  std::vector<logging::Field> fields{PathField("path", path)};
  auto response = co_await InFsSpan("file_store_info", std::move(fields), StoreInfo(path));
  co_return Answer(std::move(response));
}

StreamResult<WalkDirectoryEvent> TreeHandlers::walk_directory(transport::Request<WalkDirectoryRequest> request) {
  if (!request.message.path) co_return Required<transport::MessageStream<WalkDirectoryEvent>>("path");
  if (!request.message.options) co_return Required<transport::MessageStream<WalkDirectoryEvent>>("options");
  std::string path = request.message.path->path;
  const auto& wire = *request.message.options;
  std::vector<logging::Field> fields{PathField("path", path), logging::Raw("options", TextOf(wire))};
  auto stream = co_await InFsSpan("walk_directory", std::move(fields), Walk(path, wire, files_->throttles()));
  co_return Answer(std::move(stream));
}

StreamResult<WalkDirectoryEvent> TreeHandlers::prefetch_directories(transport::Request<PrefetchDirectoriesRequest> request) {
  std::vector<std::string> roots;
  for (auto& root : request.message.roots) roots.push_back(std::move(root.path));
  auto channel = handlers::MakeResponseChannel<WalkDirectoryEvent>(kPrefetchChannelCapacity);
  lifecycle::Spawn(PrefetchDirectories(std::move(roots), std::move(channel.sender), files_->throttles()));
  co_return Answer(std::move(channel.stream));
}

// The method is routed like every unary one but answers no path: the clients make paths absolute
// themselves. It fails this call alone.
UnaryResult<Path> TreeHandlers::make_absolute_path(transport::Request<Path>) {
  co_return files::Refuse<Path>(StatusCode::kUnimplemented, "MakeAbsolutePath is not served by this agent");
}

UnaryResult<Path> TreeHandlers::get_user_home(transport::Request<Empty>) {
  // The user database may be a network service: asked on the blocking pool.
  auto look_up = [] { return UserHome(); };
  auto home = co_await RunBlockingOr(look_up, [](IoFailure) { return std::optional<std::string>(); });
  co_return Answer(Path{home ? logging::LossyUtf8(*home) : std::string()});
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
