// Windows file metadata, identity, drives, links, deletion and attribute changes.

#include "ombrix/windows/win32/windows_headers.h"

#include <vector>

#include "ombrix/windows/platform.h"

namespace ombrix::windows::platform {

namespace {

constexpr DWORD kGetReparsePoint = 0x000900A8;  // FSCTL_GET_REPARSE_POINT
constexpr DWORD kInvalidInput = ERROR_INVALID_PARAMETER;
// FileDispositionInfoEx: the headers declare it only for a newer target than they can be given.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

WindowsFailure LastFailure() { return WindowsFailure::System(GetLastError()); }
std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::variant<std::u16string, WindowsFailure> ReadLinkTarget(HANDLE handle) {
  std::vector<char> buffer(16 * 1024);
  DWORD returned = 0;
  if (!DeviceIoControl(handle, kGetReparsePoint, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &returned, nullptr))
    return LastFailure();
  return LinkTargetOfReparseData(std::string_view(buffer.data(), returned));
}

std::variant<WinFileInfo, WindowsFailure> InfoOfHandle(HANDLE handle, bool read_target) {
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(handle, &data)) return LastFailure();
  auto time = [](const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  HandleInformation information{data.dwFileAttributes,  time(data.ftCreationTime), time(data.ftLastAccessTime),
                                time(data.ftLastWriteTime), data.dwVolumeSerialNumber, data.nFileIndexHigh,
                                data.nFileIndexLow,        data.nFileSizeHigh,          data.nFileSizeLow};
  std::optional<std::u16string> target;
  if (read_target && KindOfAttributes(data.dwFileAttributes) == WinKind::kSymlink) {
    auto read = ReadLinkTarget(handle);
    if (auto* failure = std::get_if<WindowsFailure>(&read)) return *failure;
    target = std::get<std::u16string>(std::move(read));
  }
  return WinFileInfoOf(information, std::move(target));
}

// The attributes and reparse tag of the entry itself, links not followed.
std::variant<FILE_ATTRIBUTE_TAG_INFO, WindowsFailure> OwnAttributes(const std::wstring& path, bool follow) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastFailure();
  FILE_ATTRIBUTE_TAG_INFO info{};
  const BOOL read = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info);
  const DWORD error = read ? 0 : GetLastError();
  CloseHandle(handle);
  if (!read) return WindowsFailure::System(error);
  return info;
}

std::optional<WindowsFailure> RemoveFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return std::nullopt;
  const DWORD refused = GetLastError();
  if (refused != ERROR_ACCESS_DENIED) return WindowsFailure::System(refused);
  // A read-only file: marked for deletion through a handle, its read-only attribute ignored.
  HANDLE handle = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsFailure::System(refused);
  FILE_DISPOSITION_INFO_EX disposition{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                       FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  const BOOL marked = SetFileInformationByHandle(handle, kDispositionInfoEx, &disposition, sizeof disposition);
  CloseHandle(handle);
  if (!marked) return WindowsFailure::System(refused);
  return std::nullopt;
}

// The tree under `path`, depth first; a link inside it is removed as an entry, never followed.
std::optional<WindowsFailure> RemoveTree(const std::wstring& path) {
  // The root itself is opened without following a reparse point: a root that became a link since
  // its kind was read is removed as the link, its target untouched.
  auto root = OwnAttributes(path, false);
  if (auto* failure = std::get_if<WindowsFailure>(&root)) return *failure;
  const auto& attributes = std::get<FILE_ATTRIBUTE_TAG_INFO>(root);
  if (attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (IsDirectoryReparse(attributes.FileAttributes, attributes.ReparseTag))
      return RemoveDirectoryW(path.c_str()) ? std::nullopt : std::optional(LastFailure());
    return RemoveFile(path);
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return LastFailure();
  std::optional<WindowsFailure> failure;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring child = path + L"\\" + name;
    const bool link = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
      failure = RemoveTree(child);
    } else if (link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (found.dwReserved0 & kReparseNameSurrogate)) {
      if (!RemoveDirectoryW(child.c_str())) failure = LastFailure();
    } else {
      failure = RemoveFile(child);
    }
    if (failure && Win32CodeOf(*failure->hresult) == ERROR_FILE_NOT_FOUND) failure.reset();  // gone meanwhile
  } while (!failure && FindNextFileW(search, &found));
  FindClose(search);
  if (failure) return failure;
  if (!RemoveDirectoryW(path.c_str())) return LastFailure();
  return std::nullopt;
}

PathFailure Failed(std::string message, WindowsFailure failure) { return PathFailure{std::move(message), std::move(failure), {}}; }

}  // namespace

std::variant<WinFileInfo, WindowsFailure> ReadFileInfo(const std::u16string& path, std::int32_t symlink_policy) {
  if (HoldsNul(path)) return WindowsFailure::System(kInvalidInput);
  const auto open = MetadataOpenOf(symlink_policy);
  HANDLE handle = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, open.flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastFailure();
  auto info = InfoOfHandle(handle, open.read_target);
  CloseHandle(handle);
  return info;
}

std::variant<WinFileInfo, WindowsFailure> ReadOpenedFileInfo(Handle file) { return InfoOfHandle(file, false); }

std::variant<bool, PathFailure> SameFile(const std::u16string& first, const std::u16string& second) {
  std::optional<WindowsFileId> identities[2];
  const std::u16string* paths[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    auto info = ReadFileInfo(*paths[i], 2);
    if (auto* failure = std::get_if<WindowsFailure>(&info))
      return PathFailure{std::string(messages::kSameFile), *failure, *paths[i]};
    identities[i] = std::get<WinFileInfo>(info).identity;
  }
  return *identities[0] == *identities[1];
}

std::variant<StoreSpace, PathFailure> FileStoreSpace(const std::u16string& path) {
  if (HoldsNul(path)) return Failed(std::string(messages::kFileStore), WindowsFailure::System(kInvalidInput));
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(Wide(path).c_str(), &available, &total, &free))
    return Failed(std::string(messages::kFileStore), LastFailure());
  return StoreSpace{total.QuadPart, available.QuadPart};
}

std::uint32_t LogicalDrives() { return GetLogicalDrives(); }

std::optional<PathFailure> CreateSymbolicLink(const std::u16string& target, const std::u16string& link) {
  const std::string kMessage(messages::kCreateLink);
  if (HoldsNul(target) || HoldsNul(link)) return Failed(kMessage, WindowsFailure::System(kInvalidInput));
  const std::u16string text = LinkTargetText(target);
  auto probe = OwnAttributes(Wide(LinkProbePath(text, link)), true);
  std::optional<std::uint32_t> probed_attributes;
  std::uint32_t probed_tag = 0;
  if (auto* info = std::get_if<FILE_ATTRIBUTE_TAG_INFO>(&probe)) {
    probed_attributes = info->FileAttributes;
    probed_tag = info->ReparseTag;
  }
  const DWORD kind = MakesDirectoryLink(probed_attributes, probed_tag) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  const std::wstring wide_link = Wide(link), wide_text = Wide(text);
  if (CreateSymbolicLinkW(wide_link.c_str(), wide_text.c_str(), kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return std::nullopt;
  if (GetLastError() == ERROR_INVALID_PARAMETER && CreateSymbolicLinkW(wide_link.c_str(), wide_text.c_str(), kind))
    return std::nullopt;
  return Failed(kMessage, LastFailure());
}

std::optional<PathFailure> DeleteEntry(const std::u16string& path, bool recursive) {
  auto info = ReadFileInfo(path, 0);
  if (auto* failure = std::get_if<WindowsFailure>(&info)) return Failed(std::string(messages::kDetectType), *failure);
  const std::wstring wide = Wide(path);
  const WinKind kind = std::get<WinFileInfo>(info).kind;
  std::uint32_t link_attributes = 0, link_tag = 0;
  if (kind == WinKind::kSymlink) {
    auto own = OwnAttributes(wide, false);
    if (auto* failure = std::get_if<WindowsFailure>(&own)) return Failed(std::string(messages::kStatLink), *failure);
    link_attributes = std::get<FILE_ATTRIBUTE_TAG_INFO>(own).FileAttributes;
    link_tag = std::get<FILE_ATTRIBUTE_TAG_INFO>(own).ReparseTag;
  }
  std::optional<WindowsFailure> failure;
  switch (RemovalOf(kind, recursive, link_attributes, link_tag)) {
    case Removal::kTree: failure = RemoveTree(wide); break;
    case Removal::kEmptyDirectory:
      if (!RemoveDirectoryW(wide.c_str())) failure = LastFailure();
      break;
    case Removal::kLinkAsDirectory:
      if (!RemoveDirectoryW(wide.c_str())) return Failed(std::string(messages::kDeleteLink), LastFailure());
      return std::nullopt;
    case Removal::kLinkAsFile:
      if (auto removed = RemoveFile(wide)) return Failed(std::string(messages::kDeleteLink), *removed);
      return std::nullopt;
    case Removal::kFile:
      if (auto removed = RemoveFile(wide)) return Failed(std::string(messages::kDeleteFile), *removed);
      return std::nullopt;
  }
  if (failure) return Failed(std::string(messages::kDeleteDirectory), *failure);
  return std::nullopt;
}

std::optional<PathFailure> ChangeAttributes(const std::u16string& path, const AttributeChange& change) {
  const std::string kMessage(messages::kChangeAttributes);
  if (HoldsNul(path)) return Failed(kMessage, WindowsFailure::System(kInvalidInput));
  const std::wstring wide = Wide(path);
  if (change.file_attributes) {
    const DWORD current = GetFileAttributesW(wide.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) return Failed(kMessage, LastFailure());
    if (!SetFileAttributesW(wide.c_str(), ChangedAttributes(current, *change.file_attributes))) return Failed(kMessage, LastFailure());
  }
  if (!change.access_time && !change.modification_time) return std::nullopt;
  std::optional<std::uint64_t> times[2];
  const std::optional<UnixTime>* requested[2] = {&change.access_time, &change.modification_time};
  const char* names[2] = {"access", "modification"};
  for (int i = 0; i < 2; ++i) {
    if (!*requested[i]) continue;
    auto converted = FileTimeOf(**requested[i], names[i]);
    if (auto* text = std::get_if<std::string>(&converted)) return Failed(kMessage, WindowsFailure::Message(*text));
    times[i] = std::get<std::uint64_t>(converted);
  }
  // Write-attributes access is what SetFileTime needs; backup semantics lets a directory open.
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failed(kMessage, LastFailure());
  FILETIME current[3];
  if (!GetFileTime(handle, &current[0], &current[1], &current[2])) {
    auto failure = LastFailure();
    CloseHandle(handle);
    return Failed(kMessage, failure);
  }
  auto as_file_time = [](std::uint64_t t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; };
  FILETIME access = times[0] ? as_file_time(*times[0]) : current[1];
  FILETIME write = times[1] ? as_file_time(*times[1]) : current[2];
  const BOOL set = SetFileTime(handle, nullptr, &access, &write);
  const DWORD error = set ? 0 : GetLastError();
  CloseHandle(handle);
  if (!set) return Failed(kMessage, WindowsFailure::System(error));
  return std::nullopt;
}

}  // namespace ombrix::windows::platform
