// Windows: libraries loaded by full path, their entry points and this program's path. Compiled
// against the Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include <string>
#include <vector>

#include "brume/session/library_loader.h"
#include "brume/session/platform/windows/session_sockets.h"
#include "brume/session/platform/windows_session_paths.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session {

const char* const kScreenLibraryFile = "ghostty-vt.dll";

// The library's own folder first for its dependencies, then the default ones.
Result<void*, Failure> load_library_by_path(const std::string& path) {
  auto wide = windows_text::widen(path);
  std::wstring name(wide.begin(), wide.end());
  HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) return Failure{windows::last_error(GetLastError()).text};
  return reinterpret_cast<void*>(module);
}

Result<void*, Failure> library_symbol(void* module, const char* name) {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(module), name);
  if (!symbol) return Failure{std::string("no symbol ") + name + ": " + windows::last_error(GetLastError()).text};
  return reinterpret_cast<void*>(symbol);
}

IoResult<std::string> executable_path() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
  if (length == 0 || length >= buffer.size()) return windows::last_error(GetLastError());
  return windows_text::wtf8(windows_text::Wide(buffer.begin(), buffer.begin() + length));
}

// The wide environment and the wide path calls: the narrow ones go through the ANSI code page.
std::optional<std::string> environment_text(const char* name) {
  auto wide_name = windows_text::widen(name);
  std::wstring key(wide_name.begin(), wide_name.end());
  DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buffer(size);
  DWORD length = GetEnvironmentVariableW(key.c_str(), buffer.data(), size);
  if (length >= size) return std::nullopt;
  return windows_text::display(windows_text::Wide(buffer.begin(), buffer.begin() + length));
}

IoResult<std::string> absolute_path(const std::string& path) {
  auto wide = windows_text::widen(path);
  std::wstring name(wide.begin(), wide.end());
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return windows::last_error(GetLastError());
  std::vector<wchar_t> buffer(size);
  DWORD length = GetFullPathNameW(name.c_str(), size, buffer.data(), nullptr);
  if (length == 0 || length >= size) return windows::last_error(GetLastError());
  return windows_text::wtf8(windows_text::Wide(buffer.begin(), buffer.begin() + length));
}

std::optional<std::string> parent_directory(const std::string& path) { return windows_dir::parent_of(path); }

std::string path_in(const std::string& dir, const std::string& name) { return windows_dir::join_path(dir, name); }

}  // namespace brume::session
