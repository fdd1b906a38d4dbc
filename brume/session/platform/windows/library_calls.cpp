// Windows: libraries loaded by full path, their entry points and this program's path. Compiled
// against the Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include <string>
#include <vector>

#include "brume/session/library_loader.h"
#include "brume/session/platform/windows/session_sockets.h"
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
  return windows_text::display(windows_text::Wide(buffer.begin(), buffer.begin() + length));
}

}  // namespace brume::session
