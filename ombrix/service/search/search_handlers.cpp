/*
 * Answers a search request with a stream that is filled while the search still runs. The request
 * is turned into engine options and compiled; if that fails, the call ends with a status and
 * nothing has been started. Otherwise the engine's threads put items into a bounded queue, and a
 * spawned coroutine takes them out in batches, converts each batch to one message and sends it to
 * the response channel. The queue is the only state the two sides share: its end finishes the
 * stream, and a failed send ends the coroutine, which closes the queue and so stops the search.
 */
#include "ombrix/service/search/search_handlers.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/answers.h"
#include "ombrix/service/files/operation_span.h"
#include "ombrix/service/handlers/response_channel.h"
#include "ombrix/service/search/search_engine.h"

namespace ombrix::service::search {

namespace {

using namespace protocol;

// Counted in items, while a response message holds up to 256 of them: a full queue of 1024 makes
// four full messages.
constexpr std::size_t kResultsCapacity = 1024;
constexpr std::size_t kResponseCapacity = 64;
constexpr std::size_t kEntriesPerMessage = 256;

// worker_threads is not set here and stays 0, so the engine picks the number of threads.
SearchOptions OptionsOf(const SearchRequest& request) {
  SearchOptions options;
  for (const auto& root : request.roots) options.roots.push_back(root.path);
  for (const auto& path : request.exclude_paths) options.exclude_paths.push_back(path.path);
  options.name_filter = request.name_filter;
  options.exclude_globs = request.exclude_globs;
  options.include_name_globs = request.include_name_globs;
  options.max_file_size = request.max_file_size;
  options.max_hits = request.max_hits;
  options.yield_directories = request.yield_directories;
  options.follow_symlinks = request.follow_symlinks;
  // The initialisers go by position, and the last three are all bool, so a changed field order in
  // ContentQuery would still compile and swap their meanings.
  if (request.content)
    options.content = ContentQuery{request.content->query, request.content->regex, request.content->case_sensitive,
                                   request.content->whole_words};
  return options;
}

SearchError NotUtf8(const std::string& path, bool directory) {
  SearchError error;
  error.path = Path{logging::LossyUtf8(path)};
  error.reason = SearchError::Other{"file name is not valid UTF-8"};
  error.is_directory = directory;
  return error;
}

// Adds one item to `message`; false for the hit-limit notice, which adds nothing.
bool Add(SearchResult& message, SearchItem& item, bool content, files::TimeLogThrottles& throttles) {
  if (auto* hit = std::get_if<SearchHit>(&item)) {
    if (!logging::IsValidUtf8(hit->path)) {
      message.errors.push_back(NotUtf8(hit->path, hit->is_directory || content));
      return true;
    }
    SearchMatch match;
    match.path = Path{hit->path};
    match.match_count = hit->match_count;
    // The directory test comes first: an entry flagged as both directory and symlink gets 1, not
    // 3.
    match.kind = hit->is_directory ? 1 : hit->is_symlink ? 3 : 2;
    match.display_path = Bytes(hit->display_path.begin(), hit->display_path.end());
    if (hit->status) match.info = native::MetadataOf(*hit->status, hit->path, throttles);
    message.matches.push_back(std::move(match));
  } else if (auto* directory = std::get_if<SearchDirectory>(&item)) {
    // Such a directory is left out without an error entry, unlike a hit or a failure; false keeps
    // a batch of nothing else from becoming an empty message.
    if (!logging::IsValidUtf8(directory->path)) return false;
    message.directories.push_back(SearchEntry{Path{directory->path}, native::MetadataOf(directory->status, directory->path, throttles)});
  } else if (auto* failure = std::get_if<SearchFailure>(&item)) {
    if (!logging::IsValidUtf8(failure->path)) {
      message.errors.push_back(NotUtf8(failure->path, failure->directory));
      return true;
    }
    SearchError error;
    error.path = Path{failure->path};
    error.is_directory = failure->directory;
    // Only kText carries its text into the answer; the other two reasons are told by their type
    // alone.
    switch (failure->reason) {
      case SearchFailure::Reason::kTooLarge: error.reason = SearchError::TooLarge{}; break;
      case SearchFailure::Reason::kBinary: error.reason = SearchError::Binary{}; break;
      case SearchFailure::Reason::kText: error.reason = SearchError::Other{failure->text}; break;
    }
    message.errors.push_back(std::move(error));
  } else {
    return false;
  }
  return true;
}

boost::asio::awaitable<void> ForwardResults(std::shared_ptr<ResultQueue> results,
                                            std::shared_ptr<handlers::ResponseSender<SearchResult>> sender, bool content,
                                            std::shared_ptr<files::TimeLogThrottles> throttles) {
  // A destructor covers each way out: the end of the items, a failed send, an exception, or the
  // coroutine being destroyed while suspended.
  struct Leaving {
    std::shared_ptr<ResultQueue> results;
    ~Leaving() { results->CloseReceiving(); }  // stops the search when the stream goes first
  } leaving{results};
  bool limit_reached = false;
  for (;;) {
    auto batch = co_await results->Receive(kEntriesPerMessage);
    if (batch.empty()) break;
    SearchResult message;
    bool any = false;
    for (auto& item : batch) {
      // The notice may arrive ahead of further items, so it is only remembered here and sent once
      // the queue has ended.
      limit_reached = limit_reached || std::holds_alternative<LimitReached>(item);
      // Add stands left of the || because it must run for each item; with the operands swapped,
      // everything after the first added item would be skipped.
      any = Add(message, item, content, *throttles) || any;
    }
    if (!any) continue;
    const bool sent = co_await sender->Send(std::move(message));
    if (!sent) co_return;
  }
  if (limit_reached) {
    SearchResult last;
    last.limit = SearchLimit{true};
    co_await sender->Send(std::move(last));
  }
}

using SearchAnswer = transport::StatusOr<transport::Response<transport::MessageStream<SearchResult>>>;

boost::asio::awaitable<SearchAnswer> Search(SearchRequest request, std::shared_ptr<files::TimeLogThrottles> throttles) {
  bool content = request.content.has_value();
  auto compiled = CompileSearch(OptionsOf(request));
  if (auto* reason = std::get_if<std::string>(&compiled))
    co_return files::Refuse<transport::MessageStream<SearchResult>>(transport::StatusCode::kInvalidArgument,
                                                                     "invalid search request: " + *reason);
  auto results = std::make_shared<ResultQueue>(kResultsCapacity);
  StartSearch(std::move(std::get<CompiledSearch>(compiled)), results);
  auto channel = handlers::MakeResponseChannel<SearchResult>(kResponseCapacity);
  // The coroutine outlives this call, so it takes its arguments by value and owns them in its
  // frame.
  lifecycle::Spawn(ForwardResults(std::move(results), std::move(channel.sender), content, std::move(throttles)));
  files::ReportReturn([] { return "ReceiverStream { capacity: " + std::to_string(kResponseCapacity) + " }"; });
  co_return files::Answer(std::move(channel.stream));
}

}  // namespace

StreamResult<SearchResult> SearchHandlers::search(transport::Request<SearchRequest> request) {
  // Built in a statement of its own, since the next one moves the message away and argument
  // evaluation order is not fixed.
  std::vector<logging::Field> fields{logging::Raw("options", protocol::TextOf(request.message))};
  co_return co_await files::InFsSpan("search", std::move(fields), Search(std::move(request.message), throttles_));
}

}  // namespace ombrix::service::search
