#include "ombrix/service/tree/walk_engine.h"

// The walk's system calls in the Windows build: metadata through the Windows layer (the entry itself,
// or links followed for the root), directory listings with their attribute bits, link targets from
// the reparse data, contents read for the hash.

#include <xxhash.h>

#include <algorithm>
#include <deque>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/entry_metadata_windows.h"
#include "ombrix/service/tree/path_separators.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/tree_calls.h"

namespace ombrix::service::tree {

using files::IoFailureOf;

namespace {

using files::IoFailure;
using windows::WinFileInfo;
using windows::WindowsFailure;
using windows::WinKind;
namespace platform = windows::platform;

constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";
constexpr std::size_t kHashBuffer = 256 * 1024;
constexpr std::int32_t kDoNotResolve = 0, kJustResolve = 1, kResolveAndFollow = 2;

void Trace(const std::string& message) { OMBRIX_TRACE(kDefinitionTarget, message); }

std::variant<WinFileInfo, IoFailure> InfoOf(const std::string& path, std::int32_t policy) {
  if (files::HasNul(path)) return IoFailure::NulInName();
  auto info = platform::ReadFileInfo(NativePath(path), policy);
  if (auto* failure = std::get_if<WindowsFailure>(&info)) return IoFailureOf(*failure);
  return std::get<WinFileInfo>(std::move(info));
}

class WindowsWalkEngine final : public WalkEngine {
 public:
  WindowsWalkEngine(std::string root, WalkOptions options) : root_(std::move(root)), options_(options) {}

  std::optional<WalkItem> Start() override {
    auto info = InfoOf(root_, kResolveAndFollow);
    if (auto* cause = std::get_if<IoFailure>(&info)) {
      auto failure = WalkFailure::Of(*cause, root_, "Failed to get directory entry");
      Trace("Error reading directory entry: " + failure.ShortForm());
      return WalkItem{root_, std::move(failure)};
    }
    const WinKind kind = std::get<WinFileInfo>(info).kind;
    if (!Passes(kind)) {
      auto failure = WalkFailure::Of(IoFailure::Plain("error getting directory entry"), root_, "Failed to get root directory entry");
      Trace("Error reading root directory entry: " + failure.ShortForm());
      return WalkItem{root_, std::move(failure)};
    }
    root_components_ = ComponentCount(root_);
    pending_.push_back({root_, kind, true});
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
      if (record.kind == WinKind::kDirectory) Expand(record.path, items);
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
    WinKind kind = WinKind::kOther;
    bool followed = false;  // the root: the object a link there leads to
  };

  bool Passes(WinKind kind) const {
    switch (kind) {
      case WinKind::kDirectory: return true;
      case WinKind::kRegular: return options_.yield_regular_files;
      case WinKind::kSymlink: return options_.yield_symlinks;
      case WinKind::kOther: return options_.yield_other_file_types;
    }
    return false;
  }

  WalkItem Failed(const std::string& path, const IoFailure& cause, const char* message, const char* event) {
    auto failure = WalkFailure::Of(cause, path, message);
    Trace(event + failure.ShortForm());
    return WalkItem{path, std::move(failure)};
  }

  std::optional<WalkItem> Visit(const Record& record) {
    if (record.kind == WinKind::kDirectory && !options_.yield_directories) return std::nullopt;
    protocol::EntryMetadata metadata;
    metadata.kind = FileTypeNumber(record.kind);
    std::optional<std::uint64_t> size;
    if (options_.read_metadata) {
      auto info = InfoOf(record.path, record.followed ? kResolveAndFollow : kDoNotResolve);
      if (auto* cause = std::get_if<IoFailure>(&info))
        return Failed(record.path, *cause, "Failed to get metadata", "Error getting metadata': ");
      metadata = EntryMetadataOf(std::get<WinFileInfo>(info));
      metadata.kind = FileTypeNumber(record.kind);  // the listing's type decides
      size = std::get<WinFileInfo>(info).size;
    }
    if (record.kind == WinKind::kSymlink) {
      auto info = InfoOf(record.path, kJustResolve);
      if (auto* cause = std::get_if<IoFailure>(&info))
        return Failed(record.path, *cause, "Failed to read symlink", "Error reading symlink': ");
      metadata.link = protocol::Path{ServicePath(std::get<WinFileInfo>(info).link_target.value_or(u""))};
    }
    if (record.kind == WinKind::kRegular && options_.file_contents_hash) {
      auto hash = ContentHash(record.path, size, record.followed);
      if (auto* failure = std::get_if<WalkItem>(&hash)) return std::move(*failure);
      metadata.value11 = std::get<std::uint64_t>(hash);
    }
    return WalkItem{record.path, std::move(metadata)};
  }

  // XXH3 of the first `size` bytes (the size when the walk read it), read in pieces.
  std::variant<std::uint64_t, WalkItem> ContentHash(const std::string& path, std::optional<std::uint64_t> size, bool followed) {
    if (!size) {
      auto info = InfoOf(path, followed ? kResolveAndFollow : kDoNotResolve);
      if (auto* cause = std::get_if<IoFailure>(&info))
        return Failed(path, *cause, "Failed to get metadata for file size", "Error getting metadata for file size': ");
      size = std::get<WinFileInfo>(info).size;
    }
    if (*size == 0) return XXH3_64bits(nullptr, 0);
    auto opened = platform::OpenForReading(NativePath(path));
    if (auto* failure = std::get_if<WindowsFailure>(&opened))
      return Failed(path, IoFailureOf(*failure), "Error opening file", "Error opening file ");
    auto file = std::get<platform::Handle>(opened);
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
    XXH3_64bits_reset(state.get());
    if (buffer_.empty()) buffer_.resize(kHashBuffer);
    std::uint64_t left = *size;
    while (left > 0) {
      auto read = platform::ReadSome(file, buffer_.data(), std::min<std::uint64_t>(left, buffer_.size()));
      if (auto* failure = std::get_if<WindowsFailure>(&read)) {
        platform::CloseFile(file);
        return Failed(path, IoFailureOf(*failure), "Error reading file", "Error reading file ");
      }
      const auto n = std::get<std::size_t>(read);
      if (n == 0) break;
      XXH3_64bits_update(state.get(), buffer_.data(), n);
      left -= n;
    }
    platform::CloseFile(file);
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
    auto listing = platform::ReadDirectory(NativePath(path));
    if (auto* failure = std::get_if<WindowsFailure>(&listing)) {
      items.push_back(Failed(path, IoFailureOf(*failure), kMessage, kEvent));
      return;
    }
    const auto& entries = std::get<platform::DirectoryEntries>(listing);
    if (entries.partial) items.push_back(Failed(path, IoFailureOf(*entries.partial), kMessage, kEvent));
    std::vector<Record> children;
    for (const auto& entry : entries.entries) {
      Record child{JoinPath(path, ServicePath(entry.name)), windows::KindOfAttributes(entry.attributes)};
      if (Passes(child.kind)) children.push_back(std::move(child));
    }
    bool descending = options_.alphabetical && !options_.breadth_first;
    std::sort(children.begin(), children.end(), [descending](const Record& a, const Record& b) {
      return descending ? NameBefore(b.path, a.path) : NameBefore(a.path, b.path);
    });
    for (auto& child : children) pending_.push_back(std::move(child));
  }

  std::string root_;
  WalkOptions options_;
  std::size_t root_components_ = 0;
  std::deque<Record> pending_;
  std::string buffer_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<WalkEngine> MakeWalkEngine(std::string root, WalkOptions options, std::shared_ptr<files::TimeLogThrottles>) {
  return std::make_shared<WindowsWalkEngine>(std::move(root), options);
}

std::optional<IoFailure> RootFailure(const std::string& root) {
  auto info = InfoOf(root, kResolveAndFollow);
  if (auto* cause = std::get_if<IoFailure>(&info)) return *cause;
  return std::nullopt;
}

}  // namespace ombrix::service::tree
