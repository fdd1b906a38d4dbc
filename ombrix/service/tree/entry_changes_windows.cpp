// Copying entries, changing attributes, absolute paths and the home directory in the Windows build.

#include "ombrix/logging/text_forms.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/tree_operations.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/file_metadata.h"
#include "ombrix/windows/tree_calls.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::service::tree {

using files::IoFailureOf;

namespace {

using files::HasNul;
namespace platform = windows::platform;
using windows::WinFileInfo;
using windows::WindowsFailure;
using windows::WinKind;

constexpr int kMaxLinkChain = 40;

std::u16string DirectoryOf(const std::u16string& path) { return windows::ParentOf(path).value_or(u"."); }

class Copier {
 public:
  explicit Copier(const CopyOptions& options) : options_(options) {}

  std::optional<CopyFailure> CopyEntry(const std::u16string& source, const std::u16string& target, int links_followed = 0) {
    auto info = platform::ReadFileInfo(source, 1);
    if (auto* read = std::get_if<WinFileInfo>(&info)) {
      if (read->kind == WinKind::kSymlink && read->link_target) return CopyLink(source, *read->link_target, target, links_followed);
      if (read->kind == WinKind::kDirectory) return CopyDirectory(source, target);
    }
    if (auto failure = platform::CopyRegularFile(source, target))
      return Failed(IoFailureOf(*failure), target,
                    "Could not copy " + ServicePath(source) + " to " + ServicePath(target));
    return std::nullopt;
  }

 private:
  static CopyFailure Failed(files::IoFailure cause, const std::u16string& path, std::optional<std::string> message) {
    return CopyFailure{CopyFailure::Kind::kFromCause, std::move(cause), ServicePath(path), std::move(message)};
  }

  std::optional<CopyFailure> CopyLink(const std::u16string& source, const std::u16string& content, const std::u16string& target,
                                      int links_followed) {
    if (options_.follow_links) {
      if (links_followed >= kMaxLinkChain)
        return Failed(files::IoFailure::Plain("too many levels of symbolic links"), source, "Failed to copy a symbolic link");
      auto pointed = windows::IsAbsolute(content) ? content : windows::JoinPath(DirectoryOf(source), content);
      return CopyEntry(pointed, target, links_followed + 1);
    }
    if (auto failure = platform::CreateSymbolicLink(content, target))
      return Failed(IoFailureOf(failure->failure), target, "Failed to copy a symbolic link");
    return std::nullopt;
  }

  std::optional<CopyFailure> CopyDirectory(const std::u16string& source, const std::u16string& target) {
    if (auto failure = platform::MakeDirectory(target)) return Failed(IoFailureOf(*failure), target, "Could not create directory");
    if (!options_.copy_content_recursively) return std::nullopt;
    auto listing = platform::ReadDirectory(source);
    if (auto* failure = std::get_if<WindowsFailure>(&listing))
      return Failed(IoFailureOf(*failure), source, "Could not read directory entry");
    const auto& entries = std::get<platform::DirectoryEntries>(listing);
    for (const auto& entry : entries.entries)
      if (auto failure = CopyEntry(windows::JoinPath(source, entry.name), windows::JoinPath(target, entry.name))) return failure;
    if (entries.partial) return Failed(IoFailureOf(*entries.partial), source, "Could not read directory entry");
    return std::nullopt;
  }

  const CopyOptions& options_;
};

// Whether `inner` is `outer` or lies below it, both final paths (compared without letter case).
bool AtOrBelow(const std::u16string& inner, const std::u16string& outer) {
  if (inner.size() < outer.size() || !windows::EqualsIgnoringAsciiCase(inner.substr(0, outer.size()), outer)) return false;
  return inner.size() == outer.size() || windows::IsSeparator(outer.back()) || windows::IsSeparator(inner[outer.size()]);
}

std::optional<CopyFailure> SelfCopy(const CopyOptions& options, const WinFileInfo& source, const WinFileInfo* target) {
  if (target && source.identity == target->identity)
    return CopyFailure{CopyFailure::Kind::kTargetAlreadyExists, {}, options.target, std::nullopt};
  if (!options.copy_content_recursively) return std::nullopt;
  auto directory = platform::FinalPath(NativePath(options.source));
  auto target_parent = platform::FinalPath(DirectoryOf(NativePath(options.target)));
  auto* directory_path = std::get_if<std::u16string>(&directory);
  auto* parent_path = std::get_if<std::u16string>(&target_parent);
  if (!directory_path || !parent_path) return std::nullopt;
  if (AtOrBelow(*parent_path, *directory_path))
    return CopyFailure{CopyFailure::Kind::kFromCause, files::IoFailure::Plain("the target lies inside the source directory"),
                       options.target, std::nullopt};
  return std::nullopt;
}

// A requested time as the layer takes it; the failure text of a time beyond the range of FILETIME
// (whole seconds carried out of the nanoseconds, in 100-nanosecond units from 1601, above the
// largest signed 64-bit value), which names the requested time as received.
std::variant<windows::UnixTime, IoFailure> TimeOf(const protocol::DurationSince19700101& requested, const char* which) {
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ull, kUnits = 10'000'000;
  const std::uint64_t carried = requested.nanos / 1'000'000'000u, rest = requested.nanos % 1'000'000'000u;
  const std::uint64_t offset = windows::kUnixEpochInFileTime + rest / 100;
  const bool fits = requested.seconds <= kMax - carried && requested.seconds + carried <= (kMax - offset) / kUnits;
  if (!fits)
    return IoFailure::Plain(std::string("Too large timestamp for ") + which + " time: " + protocol::TextOf(requested));
  return windows::UnixTime{static_cast<std::int64_t>(requested.seconds + carried), static_cast<std::uint32_t>(rest)};
}

}  // namespace

std::optional<CopyFailure> Copy(const CopyOptions& options) {
  if (HasNul(options.source) || HasNul(options.target))
    return CopyFailure{CopyFailure::Kind::kSourceDoesNotExist, {}, options.source, std::nullopt};
  const auto source_path = NativePath(options.source), target_path = NativePath(options.target);
  auto source = platform::ReadFileInfo(source_path, 0);
  if (!std::holds_alternative<WinFileInfo>(source))
    return CopyFailure{CopyFailure::Kind::kSourceDoesNotExist, {}, options.source, std::nullopt};
  auto target = platform::ReadFileInfo(target_path, 0);
  auto* existing = std::get_if<WinFileInfo>(&target);
  if (existing && !options.replace_existing)
    return CopyFailure{CopyFailure::Kind::kTargetAlreadyExists, {}, options.target, std::nullopt};
  if (auto refusal = SelfCopy(options, std::get<WinFileInfo>(source), existing)) return refusal;
  if (existing) {
    // The entry itself, never what a link there leads to.
    if (auto failure = platform::DeleteEntry(target_path, false))
      return CopyFailure{CopyFailure::Kind::kFromCause, IoFailureOf(failure->failure), options.target, std::nullopt};
  }
  return Copier(options).CopyEntry(source_path, target_path);
}

// The attribute bits first, then the times: a time that cannot be set leaves the bits changed.
std::optional<IoFailure> ChangeAttributes(const std::string& path, const AttributeChange& change) {
  const auto& update = change.update;
  const bool times = update.new_access_time || update.new_modification_time;
  if (!change.windows_permissions && !times) return std::nullopt;
  if (HasNul(path)) return IoFailure::NulInName();
  const auto native = NativePath(path);
  if (change.windows_permissions) {
    platform::AttributeChange bits;
    bits.file_attributes = change.windows_permissions->file_attributes;
    if (auto failure = platform::ChangeAttributes(native, bits)) return IoFailureOf(failure->failure);
  }
  if (!times) return std::nullopt;
  platform::AttributeChange requested;
  const std::pair<const std::optional<protocol::DurationSince19700101>*, std::optional<windows::UnixTime>*> both[] = {
      {&update.new_access_time, &requested.access_time}, {&update.new_modification_time, &requested.modification_time}};
  const char* names[] = {"access", "modification"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!*both[i].first) continue;
    auto time = TimeOf(**both[i].first, names[i]);
    if (auto* failure = std::get_if<IoFailure>(&time)) return *failure;
    *both[i].second = std::get<windows::UnixTime>(time);
  }
  if (auto failure = platform::ChangeAttributes(native, requested)) return IoFailureOf(failure->failure);
  return std::nullopt;
}

Outcome<std::string> AbsolutePath(const std::string& path) {
  const auto native = NativePath(path);
  if (windows::IsAbsolute(native)) return path;
  auto directory = platform::CurrentDirectory();
  if (auto* failure = std::get_if<WindowsFailure>(&directory)) return IoFailureOf(*failure);
  const auto& current = std::get<std::u16string>(directory);
  if (path.empty()) return ServicePath(current);
  return ServicePath(windows::JoinPath(current, native));
}

// The user's profile folder as the known-folder service names it; the environment plays no part.
std::optional<std::string> UserHome() {
  auto profile = platform::ProfileDirectory();
  if (!profile || profile->empty()) return std::nullopt;
  return ServicePath(*profile);
}

}  // namespace ombrix::service::tree
