#include "ombrix/service/tree/walk.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/tree/entry_metadata.h"

namespace ombrix::service::tree {

namespace {

using files::IoFailure;

constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";
constexpr std::size_t kHashBuffer = 256 * 1024;

void Trace(const std::string& message) { OMBRIX_TRACE(kDefinitionTarget, message); }

// The last normal component of `path`, or nothing ("/", "", ".", "..", or a path ending in them).
std::optional<std::string> FileName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 0 || (end == 1 && path[0] == '/')) return std::nullopt;
  auto slash = path.rfind('/', end - 1);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The path without its last component; nothing for "/" and "".
std::optional<std::string> Parent(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 0 || (end == 1 && path[0] == '/')) return std::nullopt;
  auto slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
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

std::string Join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The walk's state between steps; every step runs on the blocking pool, one at a time.
class WalkEngine {
 public:
  WalkEngine(std::string root, WalkOptions options, std::shared_ptr<files::TimeLogThrottles> throttles)
      : root_(std::move(root)), options_(options), throttles_(std::move(throttles)) {}

  // The root's failure item, or nothing when the walk can go on.
  std::optional<WalkItem> Start() {
    struct stat info {};
    if (files::HasNul(root_) || ::stat(root_.c_str(), &info) != 0) {
      auto cause = files::HasNul(root_) ? IoFailure::NulInName() : IoFailure::Os(errno);
      auto failure = WalkFailure::Of(cause, root_, "Failed to get directory entry");
      Trace("Error reading directory entry: " + failure.ShortForm());
      return WalkItem{root_, std::move(failure)};
    }
    if (!Passes(info.st_mode)) {
      auto failure = WalkFailure::Of(IoFailure::Plain("error getting directory entry"), root_, "Failed to get root directory entry");
      Trace("Error reading root directory entry: " + failure.ShortForm());
      return WalkItem{root_, std::move(failure)};
    }
    root_components_ = ComponentCount(root_);
    pending_.push_back({root_, info.st_mode, true});
    return std::nullopt;
  }

  bool done() const { return pending_.empty(); }
  bool stopped() const { return stopped_; }

  // Visits records until `limit` items are gathered or nothing is left; failures of a directory's
  // listing come before the directory's own item. `client_gone` is asked before each record: once it
  // answers true the rest of the tree is dropped.
  template <class Gone>
  std::vector<WalkItem> Step(std::size_t limit, const Gone& client_gone) {
    std::vector<WalkItem> items;
    while (!pending_.empty() && items.size() < limit) {
      if (client_gone()) {
        pending_.clear();
        stopped_ = true;
        break;
      }
      Record record;
      if (options_.breadth_first) {
        record = std::move(pending_.front());
        pending_.pop_front();
      } else {
        record = std::move(pending_.back());
        pending_.pop_back();
      }
      auto item = Visit(record);
      if (S_ISDIR(record.mode)) Expand(record.path, items);
      if (item) {
        Trace("Remote entry read: " + logging::DebugQuote(item->path));
        items.push_back(std::move(*item));
      }
    }
    return items;
  }

 private:
  struct Record {
    std::string path;
    mode_t mode = 0;
    // The root's type is that of the object a link there leads to, so its attributes are too.
    bool followed = false;
  };

  bool Passes(mode_t mode) const {
    if (S_ISDIR(mode)) return true;
    if (S_ISREG(mode)) return options_.yield_regular_files;
    if (S_ISLNK(mode)) return options_.yield_symlinks;
    return options_.yield_other_file_types;
  }

  WalkItem Failed(const std::string& path, const IoFailure& cause, const char* message, const char* event) {
    auto failure = WalkFailure::Of(cause, path, message);
    Trace(event + failure.ShortForm());
    return WalkItem{path, std::move(failure)};
  }

  std::optional<WalkItem> Visit(const Record& record) {
    if (S_ISDIR(record.mode) && !options_.yield_directories) return std::nullopt;
    protocol::EntryMetadata metadata;
    metadata.kind = FileTypeNumber(record.mode);
    struct stat info {};
    if (options_.read_metadata) {
      int status = record.followed ? ::stat(record.path.c_str(), &info) : ::lstat(record.path.c_str(), &info);
      if (status != 0)
        return Failed(record.path, IoFailure::Os(errno), "Failed to get metadata", "Error getting metadata': ");
      auto kind = metadata.kind;
      metadata = EntryMetadataOf(info, record.path, *throttles_);
      metadata.kind = kind;  // the listing's type decides
    }
    if (S_ISLNK(record.mode)) {
      IoFailure failure;
      auto target = ReadLink(record.path, failure);
      if (!target) return Failed(record.path, failure, "Failed to read symlink", "Error reading symlink': ");
      metadata.link = protocol::Path{logging::LossyUtf8(*target)};
    }
    if (S_ISREG(record.mode) && options_.file_contents_hash) {
      std::optional<std::uint64_t> size;
      if (options_.read_metadata) size = static_cast<std::uint64_t>(info.st_size);
      auto hash = ContentHash(record.path, size, record.followed);
      if (auto* failure = std::get_if<WalkItem>(&hash)) return std::move(*failure);
      metadata.value11 = std::get<std::uint64_t>(hash);
    }
    return WalkItem{record.path, std::move(metadata)};
  }

  static std::optional<std::string> ReadLink(const std::string& path, IoFailure& failure) {
    std::string target(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        failure = IoFailure::Os(errno);
        return std::nullopt;
      }
      if (static_cast<std::size_t>(n) < target.size()) return target.substr(0, static_cast<std::size_t>(n));
      target.resize(target.size() * 2);
    }
  }

  // XXH3 of the first `size` bytes (the size when the walk read it). Read in pieces rather than
  // mapped, so a file that shrinks meanwhile is hashed as far as it reaches instead of faulting.
  std::variant<std::uint64_t, WalkItem> ContentHash(const std::string& path, std::optional<std::uint64_t> size,
                                                     bool followed) {
    if (!size) {
      struct stat info {};
      if ((followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
        return Failed(path, IoFailure::Os(errno), "Failed to get metadata for file size",
                      "Error getting metadata for file size': ");
      size = static_cast<std::uint64_t>(info.st_size);
    }
    if (*size == 0) return XXH3_64bits(nullptr, 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Failed(path, IoFailure::Os(errno), "Error opening file", "Error opening file ");
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
    XXH3_64bits_reset(state.get());
    if (buffer_.empty()) buffer_.resize(kHashBuffer);
    std::uint64_t left = *size;
    while (left > 0) {
      ssize_t n = ::read(fd, buffer_.data(), std::min<std::uint64_t>(left, buffer_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int error = errno;
        ::close(fd);
        return Failed(path, IoFailure::Os(error), "Error reading file", "Error reading file ");
      }
      if (n == 0) break;
      XXH3_64bits_update(state.get(), buffer_.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return XXH3_64bits_digest(state.get());
  }

  void Expand(const std::string& path, std::vector<WalkItem>& items) {
    if (options_.max_depth != kUnlimitedDepth) {
      auto components = ComponentCount(path);
      auto depth = components > root_components_ ? components - root_components_ : 0;
      if (depth >= options_.max_depth) return;
    }
    constexpr const char* kEvent = "Error reading directory entry: ";
    constexpr const char* kMessage = "Failed to get directory entry";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      items.push_back(Failed(path, IoFailure::Os(errno), kMessage, kEvent));
      return;
    }
    std::vector<Record> children;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) items.push_back(Failed(path, IoFailure::Os(errno), kMessage, kEvent));
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      Record child{Join(path, name), 0};
      if (!TypeOf(*entry, child, items)) continue;
      if (Passes(child.mode)) children.push_back(std::move(child));
    }
    ::closedir(dir);
    bool descending = options_.alphabetical && !options_.breadth_first;
    std::sort(children.begin(), children.end(), [descending](const Record& a, const Record& b) {
      return descending ? NameBefore(b.path, a.path) : NameBefore(a.path, b.path);
    });
    for (auto& child : children) pending_.push_back(std::move(child));
  }

  // The listed type of a child; a listing that does not tell it is completed by an lstat.
  bool TypeOf(const dirent& entry, Record& child, std::vector<WalkItem>& items) {
    switch (entry.d_type) {
      case DT_DIR: child.mode = S_IFDIR; return true;
      case DT_REG: child.mode = S_IFREG; return true;
      case DT_LNK: child.mode = S_IFLNK; return true;
      case DT_UNKNOWN: break;
      default: child.mode = S_IFIFO; return true;
    }
    struct stat info {};
    if (::lstat(child.path.c_str(), &info) != 0) {
      items.push_back(Failed(child.path, IoFailure::Os(errno), "Failed to get directory entry", "Error reading directory entry: "));
      return false;
    }
    child.mode = info.st_mode;
    return true;
  }

  std::string root_;
  WalkOptions options_;
  std::shared_ptr<files::TimeLogThrottles> throttles_;
  std::size_t root_components_ = 0;
  std::deque<Record> pending_;
  std::string buffer_;
  bool stopped_ = false;
};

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
  if (cause.code == EPERM || cause.code == EACCES) {
    failure.kind = Kind::kPermissionDenied;
  } else if (cause.code == ENOENT) {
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
  std::size_t count = path.starts_with('/') ? 1 : 0;
  std::size_t at = 0;
  while (at < path.size()) {
    auto next = path.find('/', at);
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
  auto engine = std::make_shared<WalkEngine>(std::move(root), options, std::move(throttles));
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
  struct stat info {};
  std::optional<IoFailure> error;
  if (files::HasNul(root)) {
    error = IoFailure::NulInName();
  } else if (::stat(root.c_str(), &info) != 0) {
    error = IoFailure::Os(errno);
  }
  std::optional<WalkFailure> failure;
  if (error && error->code == ENOENT) {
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
