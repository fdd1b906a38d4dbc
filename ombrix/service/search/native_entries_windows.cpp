/*
 * Maps the search's file system questions onto the Windows platform layer and its answers back to
 * the types shared with the POSIX build. Paths are checked for NUL and converted to native form on
 * the way in, names are converted to service form on the way out, and a WindowsFailure becomes
 * display text. An OpenedFile keeps its handle as an integer, and HandleOf restores the pointer
 * type for each call.
 */
#include "ombrix/service/search/native_entries.h"

// The content search's system calls in the Windows build: metadata through the Windows layer (the
// entry itself, or links followed), directory listings with their attribute bits, files read through
// a handle. The identity compared for link loops is the volume serial number and the file index.

#include <utility>

#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/entry_metadata_windows.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/tree_calls.h"

namespace ombrix::service::search::native {

namespace {

namespace platform = windows::platform;
using windows::WindowsFailure;

std::string ErrorText(const WindowsFailure& failure) { return files::IoFailureOf(failure).Display(); }

Kind KindOf(windows::WinKind kind) {
  switch (kind) {
    case windows::WinKind::kDirectory: return Kind::kDirectory;
    case windows::WinKind::kRegular: return Kind::kRegular;
    case windows::WinKind::kSymlink: return Kind::kSymlink;
    case windows::WinKind::kOther: return Kind::kOther;
  }
  return Kind::kOther;
}

Status StatusFrom(windows::WinFileInfo info) {
  const auto& id = info.identity;
  // The two 32-bit halves form one 64-bit index: high 1 and low 2 give 4294967298. Braced
  // initialisers run from left to right, so `id`, a reference into `info`, is read before `info`
  // is moved away.
  return Status{KindOf(info.kind), id.volume_serial_number, (std::uint64_t{id.file_index_high} << 32) | id.file_index_low,
                std::move(info)};
}

platform::Handle HandleOf(std::intptr_t value) { return reinterpret_cast<platform::Handle>(value); }

}  // namespace

std::variant<Status, std::string> StatusOf(const std::string& path, bool follow_links) {
  // A native path ends at its first NUL, so a name holding one could reach a different entry; it
  // is refused before any call is made.
  if (files::HasNul(path)) return files::IoFailure::NulInName().Display();
  auto info = platform::ReadFileInfo(tree::NativePath(path), follow_links ? 2 : 0);
  if (auto* failure = std::get_if<WindowsFailure>(&info)) return ErrorText(*failure);
  return StatusFrom(std::get<windows::WinFileInfo>(std::move(info)));
}

std::variant<Children, std::string> ChildrenOf(const std::string& path) {
  if (files::HasNul(path)) return files::IoFailure::NulInName().Display();
  auto listing = platform::ReadDirectory(tree::NativePath(path));
  if (auto* failure = std::get_if<WindowsFailure>(&listing)) return ErrorText(*failure);
  auto& entries = std::get<platform::DirectoryEntries>(listing);
  Children children;
  // The attribute bits come with the listing, so each child gets a kind here and the walk needs no
  // extra status call to learn it.
  for (const auto& entry : entries.entries)
    children.children.push_back({tree::ServicePath(entry.name), KindOf(windows::KindOfAttributes(entry.attributes))});
  // A listing that broke off still yields the entries read before the failure, and the caller
  // reports both.
  if (entries.partial) children.failure = ErrorText(*entries.partial);
  return children;
}

std::variant<OpenedFile, std::string> OpenedFile::Open(const std::string& path) {
  if (files::HasNul(path)) return files::IoFailure::NulInName().Display();
  auto opened = platform::OpenForReading(tree::NativePath(path));
  if (auto* failure = std::get_if<WindowsFailure>(&opened)) return ErrorText(*failure);
  return OpenedFile(reinterpret_cast<std::intptr_t>(std::get<platform::Handle>(opened)));
}

// Zero means that no handle is owned here, where the POSIX build uses -1; the destructor tests for
// the same value.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

OpenedFile::~OpenedFile() {
  if (handle_ != 0) platform::CloseFile(HandleOf(handle_));
}

std::variant<std::size_t, std::string> OpenedFile::Read(char* into, std::size_t size) {
  auto read = platform::ReadSome(HandleOf(handle_), into, size);
  if (auto* failure = std::get_if<WindowsFailure>(&read)) return ErrorText(*failure);
  return std::get<std::size_t>(read);
}

std::optional<Status> OpenedFile::CurrentStatus() {
  auto info = platform::ReadOpenedFileInfo(HandleOf(handle_));
  // The status is moved out of the variant, as nothing reads it there afterwards.
  if (auto* read = std::get_if<windows::WinFileInfo>(&info)) return StatusFrom(std::move(*read));
  return std::nullopt;
}

std::optional<std::uint64_t> OpenedFile::Size() {
  auto status = CurrentStatus();
  if (!status) return std::nullopt;
  return status->raw.size;
}

// The Windows status already holds what the metadata needs, so the path and the throttles go
// unused.
protocol::EntryMetadata MetadataOf(const RawStatus& status, const std::string&, files::TimeLogThrottles&) {
  return tree::EntryMetadataOf(status);
}

}  // namespace ombrix::service::search::native
