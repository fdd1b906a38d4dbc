#include "daemon/os/files/real_path.h"

#include <windows.h>

#include "kernel/base/native_text.h"

#include <string>
#include <system_error>

namespace app::daemon::os::files {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, DWORD code) {
  throw std::filesystem::filesystem_error("Cannot resolve the real path", path, std::error_code(static_cast<int>(code), std::system_category()));
}

// "\\?\C:\x" is "C:\x" and "\\?\UNC\host\share" is "\\host\share": the forms every other call takes.
std::wstring withoutVerbatimPrefix(std::wstring path) {
  if (path.rfind(LR"(\\?\UNC\)", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(LR"(\\?\)", 0) == 0) return path.substr(4);
  return path;
}

}  // namespace

std::filesystem::path realPath(const std::filesystem::path& path) {
  // No access asked for: a directory or a file another program holds opens as well. Backup semantics
  // open a directory; without FILE_FLAG_OPEN_REPARSE_POINT links and junctions are followed.
  const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail(path, GetLastError());
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    if (length == 0) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      fail(path, code);
    }
    if (length < final.size()) {
      final.resize(length);
      break;
    }
    final.resize(length);  // the size needed, terminator included
  }
  CloseHandle(handle);
  return std::filesystem::path(withoutVerbatimPrefix(std::move(final)));
}

bool sameRealPath(std::string_view a, std::string_view b) {
  const std::wstring x = quill::util::WideOfUtf8(a), y = quill::util::WideOfUtf8(b);
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace app::daemon::os::files
