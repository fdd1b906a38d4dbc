#include <fcntl.h>
#include <io.h>

#include <algorithm>

// The service's headers bring Asio, whose Windows sockets header must come before <windows.h>.
#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/files/platform_files.h"
#include "ombrix/service/files/windows_forms.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/win32/windows_headers.h"

namespace ombrix::service::files::platform {

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
IoFailure LastFailure() { return IoFailure::Os(static_cast<int>(GetLastError())); }
std::wstring WideOf(std::string_view utf8) {
  const std::u16string text = windows::Utf16Of(utf8);
  return std::wstring(text.begin(), text.end());
}

struct Access {
  DWORD rights = 0, disposition = OPEN_EXISTING;
  int crt_flags = _O_BINARY;
};

Access AccessOf(const OpenMode& mode) {
  Access access;
  if (!mode.write) {
    access.rights = GENERIC_READ;
    access.crt_flags |= _O_RDONLY;
    return access;
  }
  // An append writes at the end only: it may not write elsewhere.
  access.rights = mode.append ? (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) : GENERIC_WRITE;
  if (mode.read_allowed) access.rights |= GENERIC_READ;
  access.crt_flags |= mode.read_allowed ? _O_RDWR : _O_WRONLY;
  switch (mode.policy) {
    case CreationPolicy::kAllowCreate: access.disposition = mode.truncate ? CREATE_ALWAYS : OPEN_ALWAYS; break;
    case CreationPolicy::kOnlyCreate: access.disposition = CREATE_NEW; break;
    case CreationPolicy::kOnlyOpenExisting: access.disposition = mode.truncate ? TRUNCATE_EXISTING : OPEN_EXISTING; break;
  }
  return access;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsSeparator(char unit) { return unit == '/' || unit == '\\'; }

AutoCloseInfo IdentityOf(const windows::WinFileInfo& info) {
  AutoCloseInfo identity;
  identity.windows_identity = true;
  identity.volume_serial_number = info.identity.volume_serial_number;
  identity.file_index_high = info.identity.file_index_high;
  identity.file_index_low = info.identity.file_index_low;
  return identity;
}

// The metadata of `path` itself, a link not followed.
std::variant<windows::WinFileInfo, IoFailure> PathInfo(const std::string& path) {
  if (HasNul(path)) return IoFailure::NulInName();
  auto read = windows::platform::ReadFileInfo(windows::Utf16Of(path), 0);
  if (auto* failure = std::get_if<windows::WindowsFailure>(&read)) return IoFailureOf(*failure);
  return std::get<windows::WinFileInfo>(std::move(read));
}

}  // namespace

void CloseDescriptor(int fd) { ::_close(fd); }

IoFailure InvalidArgument() { return IoFailure::Os(ERROR_INVALID_PARAMETER); }

std::variant<Fd, IoFailure> OpenPath(const std::string& path, const OpenMode& mode) {
  if (HasNul(path)) return IoFailure::NulInName();
  const Access access = AccessOf(mode);
  // Every sharing mode: an opened file can still be read, written, renamed and deleted by others, as
  // on Linux. Backup semantics lets a directory open, to be refused as one.
  HANDLE handle = CreateFileW(WideOf(path).c_str(), access.rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, access.disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastFailure();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), access.crt_flags);
  if (fd < 0) {
    CloseHandle(handle);
    return IoFailure::Os(ERROR_TOO_MANY_OPEN_FILES);
  }
  return Fd(fd);
}

std::optional<IoFailure> CreateParents(const std::string& path) {
  auto separator = std::find_if(path.rbegin(), path.rend(), IsSeparator);
  if (separator == path.rend()) return std::nullopt;
  const std::size_t at_last = static_cast<std::size_t>(path.rend() - separator) - 1;
  if (at_last == 0) return std::nullopt;
  const std::string parent = path.substr(0, at_last);
  if (HasNul(parent)) return IoFailure::NulInName();
  for (std::size_t at = 1; at <= parent.size(); ++at) {
    if (at != parent.size() && !IsSeparator(parent[at])) continue;
    const std::string prefix = parent.substr(0, at);
    if (prefix.empty() || IsSeparator(prefix.back())) continue;
    const std::wstring wide = WideOf(prefix);
    if (CreateDirectoryW(wide.c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    // A drive ("C:") or a share is no directory to make, but one to go through.
    if (error == ERROR_ALREADY_EXISTS || IsDirectory(wide)) continue;
    return IoFailure::Os(static_cast<int>(error));
  }
  const std::wstring wide = WideOf(parent);
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return LastFailure();
  if (!IsDirectory(wide)) return IoFailure::Os(ERROR_DIRECTORY);
  return std::nullopt;
}

std::variant<std::size_t, IoFailure> ReadSome(int fd, char* buffer, std::size_t size) {
  DWORD count = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(HandleOf(fd), buffer, wanted, &count, nullptr)) return static_cast<std::size_t>(count);
  const DWORD error = GetLastError();
  // The end of a pipe whose writer has gone is its end of file.
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
  return IoFailure::Os(static_cast<int>(error));
}

std::variant<std::size_t, IoFailure> WriteSome(int fd, const char* data, std::size_t size) {
  DWORD count = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!WriteFile(HandleOf(fd), data, wanted, &count, nullptr)) return LastFailure();
  return static_cast<std::size_t>(count);
}

std::optional<IoFailure> WriteAll(int fd, const char* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    auto written = WriteSome(fd, data + at, size - at);
    if (auto* failure = std::get_if<IoFailure>(&written)) return *failure;
    const std::size_t count = std::get<std::size_t>(written);
    if (count == 0) return IoFailure::Plain("failed to write whole buffer");
    at += count;
  }
  return std::nullopt;
}

std::variant<std::uint64_t, IoFailure> Seek(int fd, std::int64_t offset, Whence whence) {
  static constexpr DWORD kOrigins[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  LARGE_INTEGER distance{}, moved{};
  distance.QuadPart = offset;
  if (!SetFilePointerEx(HandleOf(fd), distance, &moved, kOrigins[static_cast<int>(whence)])) return LastFailure();
  return static_cast<std::uint64_t>(moved.QuadPart);
}

std::optional<IoFailure> Truncate(int fd, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end)) return LastFailure();
  return std::nullopt;
}

std::variant<OpenedMetadata, IoFailure> MetadataOf(int fd) {
  auto read = windows::platform::ReadOpenedFileInfo(HandleOf(fd));
  if (auto* failure = std::get_if<windows::WindowsFailure>(&read)) return IoFailureOf(*failure);
  const auto& info = std::get<windows::WinFileInfo>(read);
  OpenedMetadata metadata;
  metadata.directory = info.kind == windows::WinKind::kDirectory;
  metadata.regular = info.kind == windows::WinKind::kRegular;
  metadata.size = info.size;
  metadata.identity = IdentityOf(info);
  return metadata;
}

std::variant<AutoCloseInfo, IoFailure> AutoCloseIdentity(int, const std::string& path) {
  auto read = PathInfo(path);
  if (auto* failure = std::get_if<IoFailure>(&read)) return *failure;
  return IdentityOf(std::get<windows::WinFileInfo>(read));
}

std::optional<FsFailure> CheckReopenedIdentity(const std::string& path, const OpenedMetadata&, const AutoCloseInfo& carried) {
  if (!carried.windows_identity) {
    constexpr const char* kText = "Received POSIX file identity information for a file on Windows";
    return FsFailure{FsKind::kOther, kText, path, kText};
  }
  // The path is read again, not the handle: the file that now has the name is the one compared.
  auto read = PathInfo(path);
  if (auto* failure = std::get_if<IoFailure>(&read))
    return Classify(Family::kOpen, *failure, path, "Failed to get metadata for a file on Windows upon reopening");
  const auto& id = std::get<windows::WinFileInfo>(read).identity;
  if (id.volume_serial_number != carried.volume_serial_number || id.file_index_high != carried.file_index_high ||
      id.file_index_low != carried.file_index_low)
    return Failure(FsKind::kDoesNotExist, path,
                   "The identity of the file being reopened does not match the identity of the file that was autoclosed");
  return std::nullopt;
}

boost::asio::awaitable<StatOutcome> StatOfDescriptor(int fd, std::shared_ptr<const std::string>,
                                                     std::shared_ptr<TimeLogThrottles>) {
  auto inspect = [fd] { return windows::platform::ReadOpenedFileInfo(HandleOf(fd)); };
  auto read = co_await lifecycle::RunBlocking(inspect);
  if (auto* failure = std::get_if<windows::WindowsFailure>(&read)) co_return StatOutcome(IoFailureOf(*failure));
  co_return StatOutcome(StatOf(std::get<windows::WinFileInfo>(std::move(read))));
}

std::vector<std::string> RootDirectories() { return windows::RootDirectoriesOf(windows::platform::LogicalDrives()); }

}  // namespace ombrix::service::files::platform
