#pragma once
// The content search: walks directory trees with worker threads (breadth-first, hidden directories
// last), finds entries whose display path matches a fuzzy name filter, or regular files with lines
// that match a query, and streams hits, the directories leading to them, failures and the hit-limit
// notice through a bounded queue whose closing by the reader stops the search.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/search/glob.h"
#include "ombrix/service/search/literal_scan.h"
#include "ombrix/service/search/native_entries.h"

namespace re2 {
class RE2;
}

namespace ombrix::service::search {

struct ContentQuery {
  std::string query;
  bool regex = false;
  bool case_sensitive = false;
  bool whole_words = false;
};

struct SearchOptions {
  std::vector<std::string> roots;
  std::string name_filter;
  std::optional<ContentQuery> content;
  std::vector<std::string> exclude_globs;
  std::vector<std::string> exclude_paths;
  std::vector<std::string> include_name_globs;
  std::uint64_t max_file_size = 0;  // 0: no limit
  std::uint64_t max_hits = 0;       // 0: no limit
  bool yield_directories = false;
  bool follow_symlinks = false;
  std::uint64_t worker_threads = 0;  // 0: chosen from the machine
};

// The walking threads of one search: `requested` when not 0, else twice the parallelism within 4 to
// 32; never more than 64, whatever was asked.
unsigned WorkerCount(std::uint64_t requested);

struct SearchHit {
  std::string path;
  std::string display_path;
  std::optional<native::RawStatus> status;
  std::uint64_t match_count = 0;
  bool is_directory = false, is_symlink = false;
};
struct SearchDirectory {
  std::string path;
  native::RawStatus status{};
};
struct SearchFailure {
  enum class Reason { kTooLarge, kBinary, kText };
  std::string path;
  Reason reason = Reason::kText;
  std::string text;
  bool directory = false;
};
struct LimitReached {};
using SearchItem = std::variant<SearchHit, SearchDirectory, SearchFailure, LimitReached>;

// The bounded queue between the walking threads (blocking sends) and one asynchronous reader.
class ResultQueue {
 public:
  explicit ResultQueue(std::size_t capacity) : capacity_(capacity) {}
  // Waits for room; false once the reader has gone (the item is dropped).
  bool Send(SearchItem item);
  void CloseSending();    // the search has ended
  void CloseReceiving();  // the reader has gone
  bool receiver_gone() const;
  // Up to `most` items, waiting for the first; empty at the end of the search.
  boost::asio::awaitable<std::vector<SearchItem>> Receive(std::size_t most);

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  lifecycle::Notification arrived_;
  std::deque<SearchItem> items_;
  const std::size_t capacity_;
  bool sending_closed_ = false, receiver_gone_ = false;
};

// A quicker pass that finds, in every line that matches a query, a position of that line (and perhaps
// positions in lines that do not): strings that every match contains, or else a cheaper expression
// that every matching line also matches (the words without their boundaries, which the expression
// engine can look for with a fast scan). The full expression confirms each line it finds.
class CandidateScan {
 public:
  explicit CandidateScan(LiteralScan literals) : literals_(std::move(literals)) {}
  explicit CandidateScan(std::shared_ptr<const re2::RE2> expression) : expression_(std::move(expression)) {}

  // The first position at or after `from` worth confirming, or npos.
  std::size_t Next(std::string_view content, std::size_t from) const;

 private:
  std::optional<LiteralScan> literals_;
  std::shared_ptr<const re2::RE2> expression_;
};

// A request's compiled form.
struct CompiledSearch {
  SearchOptions options;
  std::optional<GlobSet> exclude, include;
  std::shared_ptr<const re2::RE2> matcher;
  std::shared_ptr<const CandidateScan> candidates;  // none when it would not help
  std::vector<std::pair<char32_t, char32_t>> name_pattern;  // (lower, upper) per character
};

// The compiled request, or the reason to refuse it ("bad glob '..': ..", "bad content query: ..").
std::variant<CompiledSearch, std::string> CompileSearch(SearchOptions options);

// Runs the search on threads of its own and returns at once; the queue's sending side closes when
// the last worker has ended.
void StartSearch(CompiledSearch search, std::shared_ptr<ResultQueue> results);

// Whether the pattern's characters occur in `text` in order, case ignored.
bool FuzzyMatch(const std::vector<std::pair<char32_t, char32_t>>& pattern, std::string_view text);
std::vector<std::pair<char32_t, char32_t>> NamePattern(std::string_view filter);

// Lines of `content` that hold a match of `matcher`; nothing when it holds a NUL byte (binary).
std::optional<std::uint64_t> CountMatchingLines(const re2::RE2& matcher, std::string_view content,
                                                const CandidateScan* candidates = nullptr);

}  // namespace ombrix::service::search
