#include "ombrix/service/tree/walk_calls.h"

// The walk's system calls in the Windows build: metadata through the Windows layer (the entry itself,
// or links followed for the root), directory listings with their attribute bits, link targets from
// the reparse data, contents read for the hash.

#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/entry_metadata_windows.h"
#include "ombrix/service/tree/path_separators.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/tree_calls.h"

namespace ombrix::service::tree {

using files::IoFailureOf;

namespace {

using files::IoFailure;
using windows::WindowsFailure;
using windows::WinFileInfo;
using windows::WinKind;
namespace platform = windows::platform;

constexpr std::int32_t kDoNotResolve = 0, kJustResolve = 1, kResolveAndFollow = 2;

std::variant<WinFileInfo, IoFailure> InfoOf(const std::string& path, std::int32_t policy) {
  if (files::HasNul(path)) return IoFailure::NulInName();
  auto info = platform::ReadFileInfo(NativePath(path), policy);
  if (auto* failure = std::get_if<WindowsFailure>(&info)) return IoFailureOf(*failure);
  return std::get<WinFileInfo>(std::move(info));
}

WalkedKind KindOf(WinKind kind) {
  return static_cast<WalkedKind>(FileTypeNumber(kind));
}

class HandleReader final : public ContentReader {
 public:
  explicit HandleReader(platform::Handle file) : file_(file) {}
  ~HandleReader() override { platform::CloseFile(file_); }
  HandleReader(const HandleReader&) = delete;
  HandleReader& operator=(const HandleReader&) = delete;

  std::variant<std::size_t, IoFailure> Read(char* into, std::size_t size) override {
    auto read = platform::ReadSome(file_, into, size);
    if (auto* failure = std::get_if<WindowsFailure>(&read)) return IoFailureOf(*failure);
    return std::get<std::size_t>(read);
  }

 private:
  platform::Handle file_;
};

class WindowsWalkCalls final : public WalkCalls {
 public:
  std::variant<WalkedKind, IoFailure> FollowedKind(const std::string& path) override {
    auto info = InfoOf(path, kResolveAndFollow);
    if (auto* cause = std::get_if<IoFailure>(&info)) return *cause;
    return KindOf(std::get<WinFileInfo>(info).kind);
  }

  std::variant<WalkedAttributes, IoFailure> Attributes(const std::string& path, bool followed) override {
    auto info = InfoOf(path, followed ? kResolveAndFollow : kDoNotResolve);
    if (auto* cause = std::get_if<IoFailure>(&info)) return *cause;
    const auto& read = std::get<WinFileInfo>(info);
    return WalkedAttributes{EntryMetadataOf(read), read.size};
  }

  std::variant<std::uint64_t, IoFailure> Size(const std::string& path, bool followed) override {
    auto info = InfoOf(path, followed ? kResolveAndFollow : kDoNotResolve);
    if (auto* cause = std::get_if<IoFailure>(&info)) return *cause;
    return std::get<WinFileInfo>(info).size;
  }

  std::variant<std::string, IoFailure> LinkTarget(const std::string& path) override {
    auto info = InfoOf(path, kJustResolve);
    if (auto* cause = std::get_if<IoFailure>(&info)) return *cause;
    return ServicePath(std::get<WinFileInfo>(info).link_target.value_or(u""));
  }

  WalkedListing List(const std::string& directory) override {
    WalkedListing listing;
    auto read = platform::ReadDirectory(NativePath(directory));
    if (auto* failure = std::get_if<WindowsFailure>(&read)) {
      listing.failures.emplace_back(directory, IoFailureOf(*failure));
      return listing;
    }
    const auto& entries = std::get<platform::DirectoryEntries>(read);
    if (entries.partial) listing.failures.emplace_back(directory, IoFailureOf(*entries.partial));
    for (const auto& entry : entries.entries)
      listing.children.push_back({JoinPath(directory, ServicePath(entry.name)),
                                  KindOf(windows::KindOfAttributes(entry.attributes))});
    return listing;
  }

  std::variant<std::unique_ptr<ContentReader>, IoFailure> OpenContents(const std::string& path) override {
    auto opened = platform::OpenForReading(NativePath(path));
    if (auto* failure = std::get_if<WindowsFailure>(&opened)) return IoFailureOf(*failure);
    return std::make_unique<HandleReader>(std::get<platform::Handle>(opened));
  }
};

}  // namespace

// The throttles limit only Linux's log of odd file times.
std::unique_ptr<WalkCalls> MakeWalkCalls(std::shared_ptr<files::TimeLogThrottles>) {
  return std::make_unique<WindowsWalkCalls>();
}

}  // namespace ombrix::service::tree
