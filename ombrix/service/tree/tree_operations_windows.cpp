// The blocking path operations of the Windows build, over the Windows layer.

#include <atomic>
#include <random>

#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/tree_operations.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/directory_replacement.h"
#include "ombrix/windows/file_metadata.h"
#include "ombrix/windows/tree_calls.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::service::tree {

using files::IoFailureOf;

namespace {

using files::HasNul;
namespace platform = windows::platform;

bool IsDirectoryInfo(const std::variant<windows::WinFileInfo, windows::WindowsFailure>& info) {
  auto* read = std::get_if<windows::WinFileInfo>(&info);
  return read && read->kind == windows::WinKind::kDirectory;
}

}  // namespace

Outcome<Listing> ListNames(const std::string& path) {
  if (HasNul(path)) return IoFailure::NulInName();
  auto read = platform::ReadDirectory(NativePath(path));
  if (auto* failure = std::get_if<windows::WindowsFailure>(&read)) return IoFailureOf(*failure);
  auto& entries = std::get<platform::DirectoryEntries>(read);
  Listing listing;
  for (const auto& entry : entries.entries) listing.names.push_back(ServicePath(entry.name));
  if (entries.partial) listing.partial = IoFailureOf(*entries.partial);
  return listing;
}

// The final path without its verbatim prefix where an ordinary form names the same entry: a drive
// or a share. A verbatim volume name keeps its prefix, since without it the path names no volume.
Outcome<std::string> Canonical(const std::string& path) {
  if (HasNul(path)) return IoFailure::NulInName();
  auto final_path = platform::FinalPath(NativePath(path));
  if (auto* failure = std::get_if<windows::WindowsFailure>(&final_path)) return IoFailureOf(*failure);
  return ServicePath(windows::StripVerbatimPrefix(std::get<std::u16string>(final_path)));
}

std::variant<bool, std::pair<int, IoFailure>> SameFile(const std::string& first, const std::string& second) {
  if (HasNul(first)) return std::pair{1, IoFailure::NulInName()};
  if (HasNul(second)) return std::pair{2, IoFailure::NulInName()};
  const auto first_path = NativePath(first);
  auto same = platform::SameFile(first_path, NativePath(second));
  if (auto* failure = std::get_if<platform::PathFailure>(&same))
    return std::pair{failure->path == first_path ? 1 : 2, IoFailureOf(failure->failure)};
  return std::get<bool>(same);
}

// The layer's message, for either path.
const char* SameFileFailureMessage(int) { return windows::messages::kSameFile.data(); }

Outcome<StoreSpace> StoreSpaceOf(const std::string& path) {
  if (HasNul(path)) return IoFailure::Os(87);  // ERROR_INVALID_PARAMETER
  auto space = platform::FileStoreSpace(NativePath(path));
  if (auto* failure = std::get_if<platform::PathFailure>(&space)) return IoFailureOf(failure->failure);
  const auto& store = std::get<platform::StoreSpace>(space);
  return StoreSpace{store.total, store.available};
}

std::optional<IoFailure> MakeDirectory(const std::string& path) {
  if (HasNul(path)) return IoFailure::NulInName();
  if (auto failure = platform::MakeDirectory(NativePath(path))) return IoFailureOf(*failure);
  return std::nullopt;
}

std::optional<IoFailure> MakeSymlink(const std::string& target, const std::string& link) {
  if (HasNul(target) || HasNul(link)) return IoFailure::NulInName();
  if (auto failure = platform::CreateSymbolicLink(NativePath(target), NativePath(link))) return IoFailureOf(failure->failure);
  return std::nullopt;
}

// The layer picks the removal by the entry's own kind: a directory link or junction goes as a
// directory, never followed; a read-only file is deleted too.
std::optional<RemoveFailure> Remove(const std::string& path, bool recursive) {
  if (HasNul(path)) return RemoveFailure{IoFailure::NulInName(), windows::messages::kDetectType.data()};
  auto failure = platform::DeleteEntry(NativePath(path), recursive);
  if (!failure) return std::nullopt;
  const char* message = windows::messages::kDeleteFile.data();
  for (auto known : {windows::messages::kDetectType, windows::messages::kDeleteDirectory, windows::messages::kStatLink,
                     windows::messages::kDeleteLink})
    if (failure->message == known) message = known.data();
  return RemoveFailure{IoFailureOf(failure->failure), message};
}

namespace {

// A free name beside `path` for an entry that steps aside for a moment.
std::u16string AsideName(const std::u16string& path) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const std::string suffix = ".ombrix-aside-" + std::to_string(random()) + "-" + std::to_string(counter++);
  return path + std::u16string(suffix.begin(), suffix.end());
}

class SystemReplacementCalls final : public windows::DirectoryReplacementCalls {
 public:
  std::optional<windows::WindowsFailure> Move(const std::u16string& source, const std::u16string& target,
                                              bool replace) override {
    return platform::MoveEntry(source, target, replace);
  }
  std::optional<windows::WindowsFailure> RemoveEmptyDirectory(const std::u16string& path) override {
    return platform::RemoveEmptyDirectory(path);
  }
};

// The rename onto an empty directory (see directory_replacement.h): a failed move removes nothing
// where the directory can be put back, and a directory left under its aside name is named.
std::optional<MoveFailure> MoveOntoEmptyDirectory(const std::string& source, const std::string& target,
                                                  const std::u16string& native_source,
                                                  const std::u16string& native_target) {
  const std::string not_removed = "Failed to remove the directory";
  auto listing = platform::ReadDirectory(native_target);
  if (auto* failure = std::get_if<windows::WindowsFailure>(&listing))
    return MoveFailure{IoFailureOf(*failure), false, target, not_removed};
  if (!std::get<platform::DirectoryEntries>(listing).entries.empty())
    return MoveFailure{IoFailureOf(windows::WindowsFailure::System(145)), false, target, not_removed};  // ERROR_DIR_NOT_EMPTY
  SystemReplacementCalls calls;
  const auto aside = AsideName(native_target);
  auto failure = windows::ReplaceEmptyDirectory(calls, native_source, native_target, aside);
  if (!failure) return std::nullopt;
  using Step = windows::DirectoryReplacementFailure::Step;
  switch (failure->step) {
    case Step::kStepAside: return MoveFailure{IoFailureOf(failure->failure), false, target, not_removed};
    case Step::kMove: return MoveFailure{IoFailureOf(failure->failure), false, source, std::nullopt};
    case Step::kPutBack:
      return MoveFailure{IoFailureOf(failure->failure), false, ServicePath(aside), "Failed to put the directory back"};
    case Step::kRemoval: return MoveFailure{IoFailureOf(failure->failure), false, ServicePath(failure->directory), not_removed};
  }
  return std::nullopt;
}

}  // namespace

std::optional<MoveFailure> Move(const std::string& source, const std::string& target, ReplacePolicy policy,
                                bool follow_links) {
  if (HasNul(source) || HasNul(target)) return MoveFailure{IoFailure::NulInName(), false, source, std::nullopt};
  const auto native_source = NativePath(source), native_target = NativePath(target);
  // The target read with links followed: a dangling link reads as no entry, and the rename replaces
  // the link itself, as a rename replaces any file.
  auto existing = platform::ReadFileInfo(native_target, 2);
  bool directory = false;
  if (std::holds_alternative<windows::WinFileInfo>(existing)) {
    directory = IsDirectoryInfo(existing);
    if (policy == ReplacePolicy::kDoNotReplace) return MoveFailure{{}, true, target, "Already exists"};
    if (policy == ReplacePolicy::kDoNotReplaceDirectories && directory) return MoveFailure{{}, true, target, "Is a directory"};
    auto source_info = platform::ReadFileInfo(native_source, 0);
    if (auto* failure = std::get_if<windows::WindowsFailure>(&source_info))
      return MoveFailure{IoFailureOf(*failure), false, source, std::nullopt};
  }
  if (follow_links) {
    auto source_info = platform::ReadFileInfo(native_source, 0);
    if (auto* failure = std::get_if<windows::WindowsFailure>(&source_info))
      return MoveFailure{IoFailureOf(*failure), false, source, std::nullopt};
  }
  if (directory) return MoveOntoEmptyDirectory(source, target, native_source, native_target);
  if (auto failure = platform::MoveEntry(native_source, native_target, true))
    return MoveFailure{IoFailureOf(*failure), false, source, std::nullopt};
  return std::nullopt;
}

}  // namespace ombrix::service::tree
