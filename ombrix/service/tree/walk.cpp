#include "ombrix/service/tree/walk.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/tree/error_numbers.h"
#include "ombrix/service/tree/path_separators.h"
#include "ombrix/service/tree/walk_engine.h"

namespace ombrix::service::tree {

namespace {

using files::IoFailure;

constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";

void Trace(const std::string& message) { OMBRIX_TRACE(kDefinitionTarget, message); }

// The last normal component of `path`, or nothing ("/", "", ".", "..", or a path ending in them).
std::optional<std::string> FileName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && IsPathSeparator(path[end - 1])) --end;
  if (end == 0 || (end == 1 && IsPathSeparator(path[0]))) return std::nullopt;
  auto slash = path.find_last_of(kSeparators, end - 1);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The path without its last component; nothing for "/" and "".
std::optional<std::string> Parent(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && IsPathSeparator(path[end - 1])) --end;
  if (end == 0 || (end == 1 && IsPathSeparator(path[0]))) return std::nullopt;
  auto slash = path.find_last_of(kSeparators, end - 1);
  if (slash == std::string::npos) return std::string();
  while (slash > 0 && IsPathSeparator(path[slash - 1])) --slash;
  return slash == 0 ? std::string(1, path[0]) : path.substr(0, slash);
}

// `path` with repeated and trailing separators and "." components taken out, for comparisons.
std::string Normalized(const std::string& path) {
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t at = 0;
  while (at <= path.size()) {
    auto next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(at, next - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = next + 1;
  }
  return out;
}

protocol::EntryFailure FailureKindOf(const WalkFailure& failure) {
  protocol::EntryFailure kind;
  switch (failure.kind) {
    case WalkFailure::Kind::kPermissionDenied: kind.kind = protocol::EntryFailure::Case1{}; break;
    case WalkFailure::Kind::kDoesNotExist: kind.kind = protocol::EntryFailure::Case2{}; break;
    case WalkFailure::Kind::kOther: kind.kind = protocol::EntryFailure::Other{failure.text}; break;
  }
  return kind;
}

std::size_t EncodedSize(const protocol::WalkDirectoryEntry& entry) {
  auto length = protocol::EncodedLength(entry);
  return length + protocol::wire::VarintLength(length) + 1;
}

}  // namespace

std::string WalkOptions::DebugForm() const {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string("WalkDirectoryOptions { traversal_order: ") + (breadth_first ? "BFS" : "DFS") +
         ", entry_order: " + (alphabetical ? "ALPHABETICAL" : "RANDOM") + ", read_metadata: " + flag(read_metadata) +
         ", yield_regular_files: " + flag(yield_regular_files) + ", yield_symlinks: " + flag(yield_symlinks) +
         ", yield_directories: " + flag(yield_directories) + ", yield_other_file_types: " + flag(yield_other_file_types) +
         ", file_contents_hash: " + flag(file_contents_hash) + ", max_depth: " +
         (max_depth == kUnlimitedDepth ? std::string("Unlimited") : "Limited(" + std::to_string(max_depth) + ")") + " }";
}

WalkFailure WalkFailure::Of(const IoFailure& cause, std::string path, std::optional<std::string> message) {
  WalkFailure failure;
  failure.path = std::move(path);
  failure.message = std::move(message);
  const int number = ErrorNumberOf(cause);
  if (number == EPERM || number == EACCES) {
    failure.kind = Kind::kPermissionDenied;
  } else if (number == ENOENT) {
    failure.kind = Kind::kDoesNotExist;
  } else {
    failure.text = cause.Display();
  }
  return failure;
}

std::string WalkFailure::ShortForm() const {
  std::string kind_text = kind == Kind::kPermissionDenied ? "PermissionDenied"
                          : kind == Kind::kDoesNotExist   ? "DoesNotExist"
                                                          : "Other(" + logging::DebugQuote(text) + ")";
  std::string form = "[" + kind_text + "] " + logging::DebugQuote(path);
  if (message) form += ": " + *message;
  return form;
}

std::size_t ComponentCount(const std::string& path) {
  std::size_t count = !path.empty() && IsPathSeparator(path[0]) ? 1 : 0;
  std::size_t at = 0;
  while (at < path.size()) {
    auto next = path.find_first_of(kSeparators, at);
    if (next == std::string::npos) next = path.size();
    auto part = std::string_view(path).substr(at, next - at);
    // A leading "." counts; "." elsewhere does not.
    if (!part.empty() && (part != "." || at == 0)) ++count;
    at = next + 1;
  }
  return count;
}

bool NameBefore(const std::string& a, const std::string& b) {
  auto name_a = FileName(a).value_or(a), name_b = FileName(b).value_or(b);
  return std::lexicographical_compare(name_a.begin(), name_a.end(), name_b.begin(), name_b.end(),
                                      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

boost::asio::awaitable<void> WalkTree(std::string root, WalkOptions options, std::shared_ptr<WalkQueue::Sender> items,
                                      std::shared_ptr<files::TimeLogThrottles> throttles) {
  auto engine = MakeWalkEngine(std::move(root), options, std::move(throttles));
  // Named: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
  auto start = [engine] { return engine->Start(); };
  if (auto failure = co_await lifecycle::RunBlocking(start)) {
    const bool sent = co_await items->Send(std::move(*failure));
    if (!sent) Trace("GRPC receiving side closed, cannot send error: SendError { .. }");
    co_return;
  }
  // Each step gathers no more than the queue has room for, so the walk never runs further ahead of
  // its reader than the queue's bound, and it looks for its reader before every record.
  while (!engine->done()) {
    const std::size_t limit = std::max<std::size_t>(items->room(), 1);
    auto step = [engine, items, limit] { return engine->Step(limit, [&items] { return items->receiver_gone(); }); };
    auto batch = co_await lifecycle::RunBlocking(step);
    if (engine->stopped()) {
      Trace("GRPC receiving side closed, cannot send: SendError { .. }");
      co_return;
    }
    for (auto& item : batch) {
      const bool sent = co_await items->Send(std::move(item));
      if (!sent) {
        Trace("GRPC receiving side closed, cannot send: SendError { .. }");
        co_return;
      }
    }
  }
}

std::shared_ptr<WalkQueue::Receiver> WalkDirectory(std::string root, WalkOptions options,
                                                    std::shared_ptr<files::TimeLogThrottles> throttles) {
  auto [sender, receiver] = WalkQueue::Create(kWalkChannelCapacity);
  // Whether the root exists, links followed: its absence is an answer, any other failure an error.
  std::optional<IoFailure> error = RootFailure(root);
  std::optional<WalkFailure> failure;
  if (error && ErrorNumberOf(*error) == ENOENT) {
    failure = WalkFailure::Of(IoFailure::Plain("provided path does not exist"), root, "Provided path does not exist");
  } else if (error) {
    failure = WalkFailure::Of(*error, root, std::nullopt);
    Trace("Error checking metadata for the root directory: " + failure->ShortForm());
  }
  if (failure) {
    auto report = [](std::shared_ptr<WalkQueue::Sender> sender, WalkItem item) -> boost::asio::awaitable<void> {
      const bool sent = co_await sender->Send(std::move(item));
      if (!sent) Trace("GRPC receiving side closed, cannot send error: SendError { .. }");
    };
    lifecycle::Spawn(report(std::move(sender), WalkItem{root, std::move(*failure)}));
    return receiver;
  }
  lifecycle::Spawn(WalkTree(std::move(root), options, std::move(sender), std::move(throttles)));
  return receiver;
}

protocol::WalkDirectoryEntry EntryOf(WalkItem item) {
  protocol::WalkDirectoryEntry entry;
  entry.name = logging::LossyUtf8(FileName(item.path).value_or(""));
  if (auto* metadata = std::get_if<protocol::EntryMetadata>(&item.outcome)) {
    entry.info = protocol::WalkDirectoryEntry::Metadata{std::move(*metadata)};
  } else {
    entry.info = protocol::WalkDirectoryEntry::Failure{FailureKindOf(std::get<WalkFailure>(item.outcome))};
  }
  return entry;
}

boost::asio::awaitable<void> ForwardWalkBatches(std::shared_ptr<WalkQueue::Receiver> items,
                                                std::shared_ptr<handlers::ResponseSender<protocol::WalkDirectoryEvent>> sender) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<std::optional<std::string>> current;  // the batch's directory: unset at the start
  protocol::WalkDirectoryBatch batch;
  std::size_t size = 0;
  auto send = [&]() -> boost::asio::awaitable<bool> {
    if (batch.entries.empty()) co_return true;
    const auto& directory = *current;
    batch.directory = protocol::Path{directory ? logging::LossyUtf8(*directory) : std::string()};
    protocol::WalkDirectoryEvent event;
    event.event = protocol::WalkDirectoryEvent::Batch{std::exchange(batch, protocol::WalkDirectoryBatch{})};
    size = 0;
    co_return co_await sender->Send(std::move(event));
  };
  for (;;) {
    // A client that goes away while items gather into a batch releases the walk at once, not at the
    // batch's send.
    auto next = co_await (items->Receive() || sender->ReceiverGone());
    if (next.index() == 1) {
      OMBRIX_TRACE(handlers::kHandlerTarget, "Channel is closed, cannot send batch");
      co_return;
    }
    auto item = std::move(std::get<0>(next));
    if (!item) break;
    auto parent = Parent(item->path);
    std::optional<std::string> key = parent ? std::optional(Normalized(*parent)) : std::nullopt;
    bool same = current && ((!*current && !key) || (*current && key && Normalized(**current) == *key));
    if (!same || size >= kWalkBatchBudget) {
      const bool sent = co_await send();
      if (!sent) {
        OMBRIX_TRACE(handlers::kHandlerTarget, "Channel is closed, cannot send batch");
        co_return;  // releasing `items` stops the walk at its next send
      }
      if (!same) current = parent;
    }
    auto entry = EntryOf(std::move(*item));
    size += EncodedSize(entry);
    batch.entries.push_back(std::move(entry));
  }
  if (current) co_await send();
}

}  // namespace ombrix::service::tree
