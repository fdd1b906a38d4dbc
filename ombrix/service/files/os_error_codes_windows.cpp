#include "ombrix/service/files/os_error_codes.h"
#include "ombrix/windows/windows_error.h"
#include "ombrix/windows/win32/windows_headers.h"

namespace ombrix::service::files {

namespace {
constexpr int kErrorDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
}  // namespace

std::optional<FsKind> KindOfOsCode(Family family, int code) {
  switch (family) {
    case Family::kOpen:
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FsKind::kDoesNotExist;
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return FsKind::kAlreadyExists;
      if (code == ERROR_ACCESS_DENIED) return FsKind::kPermissionDenied;
      if (code == kErrorDirectoryNotSupported) return FsKind::kIsDirectory;
      return std::nullopt;
    case Family::kAccess:
      if (code == ERROR_INVALID_HANDLE) return FsKind::kUnknownFile;
      if (code == ERROR_INVALID_PARAMETER || code == ERROR_NEGATIVE_SEEK) return FsKind::kInvalidValue;
      return std::nullopt;
    case Family::kTruncate:
      if (code == ERROR_INVALID_HANDLE) return FsKind::kUnknownFile;
      if (code == ERROR_FILE_TOO_LARGE) return FsKind::kOffsetTooBig;
      if (code == ERROR_WRITE_PROTECT) return FsKind::kReadOnlyFileSystem;
      return std::nullopt;
    case Family::kStreamingRead:
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FsKind::kDoesNotExist;
      if (code == ERROR_ACCESS_DENIED) return FsKind::kPermissionDenied;
      return std::nullopt;
    case Family::kStreamingWrite:
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FsKind::kDoesNotExist;
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return FsKind::kAlreadyExists;
      if (code == ERROR_ACCESS_DENIED) return FsKind::kPermissionDenied;
      if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return FsKind::kNotEnoughSpace;
      return std::nullopt;
  }
  return std::nullopt;
}

std::int32_t StatErrorOf(int code) {
  return windows::StatErrorNumberOf(
      windows::ClassifyWindowsError(windows::WindowsFailure::System(static_cast<std::uint32_t>(code)), windows::FsOperation::kStat));
}

std::string OsCodeText(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", length);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  std::string utf8;
  if (!text.empty()) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  } else {
    utf8 = "Unknown error";
  }
  return utf8 + " (os error " + std::to_string(code) + ")";
}

}  // namespace ombrix::service::files
