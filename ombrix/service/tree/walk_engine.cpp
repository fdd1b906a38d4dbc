#include "ombrix/service/tree/walk_engine.h"

#include <xxhash.h>

#include <algorithm>
#include <deque>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tree/walk_calls.h"

namespace ombrix::service::tree {

namespace {

using files::IoFailure;

constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";
constexpr std::size_t kHashBuffer = 256 * 1024;
constexpr const char* kEntryEvent = "Error reading directory entry: ";
constexpr const char* kEntryMessage = "Failed to get directory entry";

void Trace(const std::string& message) {
  OMBRIX_TRACE(kDefinitionTarget, message);
}

// The walk's state between steps; every step runs on the blocking pool, one at a time.
class QueuedWalkEngine final : public WalkEngine {
 public:
  QueuedWalkEngine(std::string root, WalkOptions options, std::unique_ptr<WalkCalls> calls)
      : root_(std::move(root)), options_(options), calls_(std::move(calls)) {}

  std::optional<WalkItem> Start() override {
    auto kind = calls_->FollowedKind(root_);
    if (auto* cause = std::get_if<IoFailure>(&kind)) return Failed(root_, *cause, kEntryMessage, kEntryEvent);
    if (!Passes(std::get<WalkedKind>(kind)))
      return Failed(root_, IoFailure::Plain("error getting directory entry"),
                    "Failed to get root directory entry", "Error reading root directory entry: ");
    root_components_ = ComponentCount(root_);
    pending_.push_back({root_, std::get<WalkedKind>(kind), true});
    return std::nullopt;
  }

  bool done() const override { return pending_.empty(); }
  bool stopped() const override { return stopped_; }

  std::vector<WalkItem> Step(std::size_t limit, const std::function<bool()>& client_gone) override {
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
      if (record.kind == WalkedKind::kDirectory) Expand(record.path, items);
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
    WalkedKind kind = WalkedKind::kOther;
    // The root's kind is that of the object a link there leads to, so its attributes are too.
    bool followed = false;
  };

  bool Passes(WalkedKind kind) const {
    switch (kind) {
      case WalkedKind::kDirectory:
        return true;
      case WalkedKind::kRegular:
        return options_.yield_regular_files;
      case WalkedKind::kSymlink:
        return options_.yield_symlinks;
      case WalkedKind::kOther:
        return options_.yield_other_file_types;
    }
    return false;
  }

  static WalkItem Failed(const std::string& path, const IoFailure& cause, const char* message,
                         const char* event) {
    auto failure = WalkFailure::Of(cause, path, message);
    Trace(event + failure.ShortForm());
    return WalkItem{path, std::move(failure)};
  }

  std::optional<WalkItem> Visit(const Record& record) {
    if (record.kind == WalkedKind::kDirectory && !options_.yield_directories) return std::nullopt;
    protocol::EntryMetadata metadata;
    std::optional<std::uint64_t> size;
    if (options_.read_metadata) {
      auto attributes = calls_->Attributes(record.path, record.followed);
      if (auto* cause = std::get_if<IoFailure>(&attributes))
        return Failed(record.path, *cause, "Failed to get metadata", "Error getting metadata': ");
      metadata = std::move(std::get<WalkedAttributes>(attributes).metadata);
      size = std::get<WalkedAttributes>(attributes).size;
    }
    metadata.kind = static_cast<std::int32_t>(record.kind);  // the listing's type decides
    if (record.kind == WalkedKind::kSymlink) {
      auto target = calls_->LinkTarget(record.path);
      if (auto* cause = std::get_if<IoFailure>(&target))
        return Failed(record.path, *cause, "Failed to read symlink", "Error reading symlink': ");
      metadata.link = protocol::Path{std::get<std::string>(std::move(target))};
    }
    if (record.kind == WalkedKind::kRegular && options_.file_contents_hash) {
      auto hash = ContentHash(record.path, size, record.followed);
      if (auto* failure = std::get_if<WalkItem>(&hash)) return std::move(*failure);
      metadata.value11 = std::get<std::uint64_t>(hash);
    }
    return WalkItem{record.path, std::move(metadata)};
  }

  // XXH3 of the first `size` bytes (the size when the walk read it). Read in pieces rather than
  // mapped, so a file that shrinks meanwhile is hashed as far as it reaches instead of faulting.
  std::variant<std::uint64_t, WalkItem> ContentHash(const std::string& path,
                                                    std::optional<std::uint64_t> size, bool followed) {
    if (!size) {
      auto read = calls_->Size(path, followed);
      if (auto* cause = std::get_if<IoFailure>(&read))
        return Failed(path, *cause, "Failed to get metadata for file size",
                      "Error getting metadata for file size': ");
      size = std::get<std::uint64_t>(read);
    }
    if (*size == 0) return XXH3_64bits(nullptr, 0);
    auto opened = calls_->OpenContents(path);
    if (auto* cause = std::get_if<IoFailure>(&opened))
      return Failed(path, *cause, "Error opening file", "Error opening file ");
    auto& file = *std::get<std::unique_ptr<ContentReader>>(opened);
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
    XXH3_64bits_reset(state.get());
    if (buffer_.empty()) buffer_.resize(kHashBuffer);
    std::uint64_t left = *size;
    while (left > 0) {
      auto read = file.Read(buffer_.data(), std::min<std::uint64_t>(left, buffer_.size()));
      if (auto* cause = std::get_if<IoFailure>(&read))
        return Failed(path, *cause, "Error reading file", "Error reading file ");
      const auto n = std::get<std::size_t>(read);
      if (n == 0) break;
      XXH3_64bits_update(state.get(), buffer_.data(), n);
      left -= n;
    }
    return XXH3_64bits_digest(state.get());
  }

  void Expand(const std::string& path, std::vector<WalkItem>& items) {
    if (options_.max_depth != kUnlimitedDepth) {
      auto components = ComponentCount(path);
      auto depth = components > root_components_ ? components - root_components_ : 0;
      if (depth >= options_.max_depth) return;
    }
    auto listing = calls_->List(path);
    for (const auto& [failed, cause] : listing.failures)
      items.push_back(Failed(failed, cause, kEntryMessage, kEntryEvent));
    std::vector<Record> children;
    for (auto& child : listing.children)
      if (Passes(child.kind)) children.push_back({std::move(child.path), child.kind});
    bool descending = options_.alphabetical && !options_.breadth_first;
    std::sort(children.begin(), children.end(), [descending](const Record& a, const Record& b) {
      return descending ? NameBefore(b.path, a.path) : NameBefore(a.path, b.path);
    });
    for (auto& child : children) pending_.push_back(std::move(child));
  }

  std::string root_;
  WalkOptions options_;
  std::unique_ptr<WalkCalls> calls_;
  std::size_t root_components_ = 0;
  std::deque<Record> pending_;
  std::string buffer_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<WalkEngine> MakeWalkEngine(std::string root, WalkOptions options,
                                           std::shared_ptr<files::TimeLogThrottles> throttles) {
  return std::make_shared<QueuedWalkEngine>(std::move(root), options, MakeWalkCalls(std::move(throttles)));
}

std::optional<files::IoFailure> RootFailure(const std::string& root) {
  auto kind = MakeWalkCalls(nullptr)->FollowedKind(root);
  if (auto* cause = std::get_if<IoFailure>(&kind)) return *cause;
  return std::nullopt;
}

}  // namespace ombrix::service::tree
