#include "ombrix/service/tree/prefetch_directory.h"

// The prefetch walk's directory reading in the Windows build: the listing of the Windows layer, each
// entry's own metadata (links not followed) and a link's target from its reparse data. Case
// sensitivity is not read on Windows.

#include <utility>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/entry_metadata_windows.h"
#include "ombrix/service/tree/path_separators.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/tree_calls.h"

namespace ombrix::service::tree {

using files::IoFailureOf;

struct PrefetchContext {};

std::shared_ptr<PrefetchContext> MakePrefetchContext(std::shared_ptr<files::TimeLogThrottles>) {
  return std::make_shared<PrefetchContext>();
}

namespace {

using files::IoFailure;
namespace platform = windows::platform;

class WindowsPrefetchDirectory final : public PrefetchDirectory {
 public:
  WindowsPrefetchDirectory(platform::DirectoryEntries listing, std::string path)
      : listing_(std::move(listing)), current_(std::move(path)) {}

  std::optional<protocol::WalkDirectoryEntry> Next(std::deque<std::string>& below) override {
    if (next_ < listing_.entries.size()) return EntryOf(listing_.entries[next_++], below);
    if (listing_.partial) {
      auto failure = IoFailureOf(*std::exchange(listing_.partial, std::nullopt));
      return protocol::WalkDirectoryEntry{{}, protocol::WalkDirectoryEntry::Failure{EntryFailureOf(failure)}};
    }
    return std::nullopt;
  }

 private:
  protocol::WalkDirectoryEntry EntryOf(const platform::DirectoryEntry& listed, std::deque<std::string>& below) {
    protocol::WalkDirectoryEntry entry;
    entry.name = ServicePath(listed.name);
    std::string path = JoinPath(current_, entry.name);
    auto info = platform::ReadFileInfo(NativePath(path), 1);
    if (std::holds_alternative<windows::WindowsFailure>(info)) {
      // A link whose target cannot be read is still reported, without its target.
      info = platform::ReadFileInfo(NativePath(path), 0);
      if (auto* again = std::get_if<windows::WindowsFailure>(&info)) {
        entry.info = protocol::WalkDirectoryEntry::Failure{EntryFailureOf(IoFailureOf(*again))};
        return entry;
      }
    }
    const auto& read = std::get<windows::WinFileInfo>(info);
    auto metadata = EntryMetadataOf(read);
    if (read.kind != windows::WinKind::kRegular) metadata.value8.reset();
    if (read.kind == windows::WinKind::kSymlink) {
      if (read.link_target) metadata.link = protocol::Path{ServicePath(*read.link_target)};
    } else if (read.kind == windows::WinKind::kDirectory) {
      below.push_back(path);
    }
    entry.info = protocol::WalkDirectoryEntry::Metadata{std::move(metadata)};
    return entry;
  }

  platform::DirectoryEntries listing_;
  std::size_t next_ = 0;
  std::string current_;
};

}  // namespace

std::variant<std::unique_ptr<PrefetchDirectory>, IoFailure> OpenPrefetchDirectory(const std::string& path, PrefetchContext&) {
  auto listing = platform::ReadDirectory(NativePath(path));
  if (auto* failure = std::get_if<windows::WindowsFailure>(&listing)) return IoFailureOf(*failure);
  return std::make_unique<WindowsPrefetchDirectory>(std::get<platform::DirectoryEntries>(std::move(listing)), path);
}

}  // namespace ombrix::service::tree
