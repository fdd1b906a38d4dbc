#pragma once
// A second way into a directory for the tests: a symbolic link on POSIX, a junction on Windows (what
// its users make without privilege, and what the C++ library there cannot make).

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>  // before <windows.h>, which would otherwise bring the older winsock.h that Asio refuses
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>
#endif

namespace app::daemon::os::files::testing {

// Makes `link` lead to the directory `target` (absolute); nothing, or why this system refused.
inline std::optional<std::string> MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  // A mount point's reparse data (REPARSE_DATA_BUFFER of the driver kit): the NT form of the target,
  // then the form shown to users, each ended by a null.
  const std::wstring substitute = L"\\??\\" + target.wstring(), print = target.wstring();
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  constexpr size_t kHeader = 8, kOffsets = 8;
  std::vector<std::byte> data(kHeader + kOffsets + names);
  auto put16 = [&](size_t at, size_t value) {
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(data.data() + at, &v, sizeof v);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, sizeof tag);
  put16(4, kOffsets + names);                                       // ReparseDataLength
  put16(8, 0);                                                      // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));                   // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));             // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));                        // PrintNameLength
  std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(), (print.size() + 1) * sizeof(wchar_t));
  if (!CreateDirectoryW(link.c_str(), nullptr)) return "CreateDirectoryW failed, error " + std::to_string(GetLastError());
  const HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "the new directory does not open, error " + std::to_string(GetLastError());
  DWORD returned = 0;
  const bool set = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!set) {
    RemoveDirectoryW(link.c_str());
    return "this system makes no junction (FSCTL_SET_REPARSE_POINT failed, error " + std::to_string(error) + ")";
  }
  return std::nullopt;
#else
  std::error_code code;
  std::filesystem::create_directory_symlink(target, link, code);
  if (code) return "no symbolic link can be made here: " + code.message();
  return std::nullopt;
#endif
}

}  // namespace app::daemon::os::files::testing
