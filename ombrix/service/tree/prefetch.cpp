#include "ombrix/service/tree/prefetch.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/files/fs_error.h"
#include "ombrix/service/tree/error_numbers.h"
#include "ombrix/service/tree/path_separators.h"
#include "ombrix/service/tree/prefetch_directory.h"

namespace ombrix::service::tree {

namespace {

using files::IoFailure;
using protocol::WalkDirectoryEvent;

// One component of a path: the root, a leading ".", "..", or a name; ordered in that rank first.
struct Component {
  int rank = 3;
  std::string_view name;
  auto operator<=>(const Component& other) const {
    if (rank != other.rank) return rank <=> other.rank;
    // Bytes compare unsigned; string_view's comparison does, through char_traits<char>::compare.
    return name.compare(other.name) <=> 0;
  }
  bool operator==(const Component&) const = default;
};

std::vector<Component> ComponentsOf(std::string_view path) {
  std::vector<Component> components;
  if (!path.empty() && IsPathSeparator(path[0])) components.push_back({0, {}});
  std::size_t at = 0;
  while (at < path.size()) {
    auto next = path.find_first_of(kSeparators, at);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(at, next - at);
    if (part == "." && at == 0) {
      components.push_back({1, {}});
    } else if (part == "..") {
      components.push_back({2, {}});
    } else if (!part.empty() && part != ".") {
      components.push_back({3, part});
    }
    at = next + 1;
  }
  return components;
}

std::size_t EncodedSize(const protocol::WalkDirectoryEntry& entry) {
  auto length = protocol::EncodedLength(entry);
  return length + protocol::wire::VarintLength(length) + 1;
}

WalkDirectoryEvent DirectoryError(const std::string& directory, const IoFailure& cause) {
  protocol::WalkDirectoryError error;
  error.path = protocol::Path{logging::LossyUtf8(directory)};
  const int number = ErrorNumberOf(cause);
  if (number == ENOENT) {
    error.kind = protocol::WalkDirectoryError::Case2{};
  } else if (number == EPERM || number == EACCES) {
    error.kind = protocol::WalkDirectoryError::Case3{};
  } else {
    error.kind = protocol::WalkDirectoryError::Other{cause.Display()};
  }
  WalkDirectoryEvent event;
  event.event = WalkDirectoryEvent::Error{std::move(error)};
  return event;
}

// The walk between its steps: the queue of directories, the one being read and its batch. Steps run
// one at a time on the blocking pool.
class PrefetchWalk {
 public:
  PrefetchWalk(std::vector<std::string> roots, std::shared_ptr<files::TimeLogThrottles> throttles)
      : pending_(roots.begin(), roots.end()), context_(MakePrefetchContext(std::move(throttles))) {}
  PrefetchWalk(const PrefetchWalk&) = delete;
  PrefetchWalk& operator=(const PrefetchWalk&) = delete;

  // The next message, or none once every directory is read.
  std::optional<WalkDirectoryEvent> Step() {
    while (!open_) {
      if (pending_.empty()) return std::nullopt;
      current_ = std::move(pending_.front());
      pending_.pop_front();
      if (auto failure = OpenDirectory()) return DirectoryError(current_, *failure);
    }
    protocol::WalkDirectoryBatch batch;
    std::size_t size = 0;
    if (carried_) Append(batch, size, std::move(*std::exchange(carried_, std::nullopt)));
    for (;;) {
      auto entry = NextEntry();
      if (!entry) {
        CloseDirectory();
        break;
      }
      // The batch goes once it is over the threshold and another entry follows, which opens the next.
      if (size > kPrefetchBatchThreshold) {
        carried_ = std::move(entry);
        break;
      }
      Append(batch, size, std::move(*entry));
    }
    batch.directory = protocol::Path{logging::LossyUtf8(current_)};
    WalkDirectoryEvent event;
    event.event = WalkDirectoryEvent::Batch{std::move(batch)};
    return event;
  }

 private:
  // The next entry of the open directory, none at its end.
  std::optional<protocol::WalkDirectoryEntry> NextEntry() { return open_->Next(pending_); }

  static void Append(protocol::WalkDirectoryBatch& batch, std::size_t& size, protocol::WalkDirectoryEntry entry) {
    size += EncodedSize(entry);
    batch.entries.push_back(std::move(entry));
  }

  std::optional<IoFailure> OpenDirectory() {
    if (files::HasNul(current_)) return IoFailure::NulInName();
    auto opened = OpenPrefetchDirectory(current_, *context_);
    if (auto* failure = std::get_if<IoFailure>(&opened)) return *failure;
    open_ = std::get<std::unique_ptr<PrefetchDirectory>>(std::move(opened));
    return std::nullopt;
  }

  void CloseDirectory() { open_.reset(); }

  std::deque<std::string> pending_;
  std::shared_ptr<PrefetchContext> context_;
  std::string current_;
  std::unique_ptr<PrefetchDirectory> open_;
  std::optional<protocol::WalkDirectoryEntry> carried_;  // read past a full batch: opens the next
};

}  // namespace

protocol::EntryFailure EntryFailureOf(const IoFailure& cause) {
  protocol::EntryFailure failure;
  const int number = ErrorNumberOf(cause);
  if (number == ENOENT) {
    failure.kind = protocol::EntryFailure::Case1{};
  } else if (number == EPERM || number == EACCES) {
    failure.kind = protocol::EntryFailure::Case2{};
  } else {
    failure.kind = protocol::EntryFailure::Other{cause.Display()};
  }
  return failure;
}

std::vector<std::string> PrefetchRoots(std::vector<std::string> paths) {
  std::vector<std::pair<std::vector<Component>, std::size_t>> keyed;
  keyed.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) keyed.emplace_back(ComponentsOf(paths[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < keyed.size(); ++i)
    if (i == 0 || keyed[i].first != keyed[i - 1].first) roots.push_back(std::move(paths[keyed[i].second]));
  return roots;
}

boost::asio::awaitable<void> PrefetchDirectories(std::vector<std::string> roots,
                                                 std::shared_ptr<handlers::ResponseSender<WalkDirectoryEvent>> sender,
                                                 std::shared_ptr<files::TimeLogThrottles> throttles) {
  auto walk = std::make_shared<PrefetchWalk>(PrefetchRoots(std::move(roots)), std::move(throttles));
  // Named: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
  auto step = [walk] { return walk->Step(); };
  while (auto message = co_await lifecycle::RunBlocking(step)) {
    const bool sent = co_await sender->Send(std::move(*message));
    if (!sent) co_return;
  }
}

}  // namespace ombrix::service::tree
