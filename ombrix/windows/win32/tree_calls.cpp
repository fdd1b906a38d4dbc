// Directory listing, final paths, creating, moving and copying entries, temporary entries, the
// process's directories and file reading for the tree and search services.

#include "ombrix/windows/win32/windows_headers.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <vector>

#include "ombrix/windows/tree_calls.h"

namespace ombrix::windows::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

WindowsFailure LastFailure() { return WindowsFailure::System(GetLastError()); }
std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
std::u16string Narrow(const wchar_t* text, std::size_t length) { return std::u16string(text, text + length); }
std::optional<WindowsFailure> Refused(const std::u16string& path) {
  if (HoldsNul(path)) return WindowsFailure::System(ERROR_INVALID_PARAMETER);
  return std::nullopt;
}

// A buffer-filling call that answers the length it needs when the buffer is too small.
template <class Call>
std::optional<std::u16string> Filled(Call call) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return Narrow(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

}  // namespace

std::variant<DirectoryEntries, WindowsFailure> ReadDirectory(const std::u16string& path) {
  if (auto refused = Refused(path)) return *refused;
  std::wstring pattern = Wide(path);
  if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A directory without entries (a drive root has no "." and ".."): an empty listing.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && error == ERROR_FILE_NOT_FOUND) return DirectoryEntries{};
      // A file in place of the directory.
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return WindowsFailure::System(ERROR_DIRECTORY);
    }
    return WindowsFailure::System(error);
  }
  DirectoryEntries listing;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    listing.entries.push_back({Narrow(name.c_str(), name.size()), found.dwFileAttributes,
                               (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0 : 0});
  } while (FindNextFileW(search, &found));
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) listing.partial = WindowsFailure::System(error);
  FindClose(search);
  return listing;
}

std::variant<std::u16string, WindowsFailure> FinalPath(const std::u16string& path) {
  if (auto refused = Refused(path)) return *refused;
  HANDLE handle = CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastFailure();
  auto final_path = Filled([handle](wchar_t* into, DWORD size) { return GetFinalPathNameByHandleW(handle, into, size, 0); });
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!final_path) return WindowsFailure::System(error);
  return *final_path;
}

std::optional<WindowsFailure> MakeDirectory(const std::u16string& path) {
  if (auto refused = Refused(path)) return refused;
  if (!CreateDirectoryW(Wide(path).c_str(), nullptr)) return LastFailure();
  return std::nullopt;
}

std::optional<WindowsFailure> RemoveEmptyDirectory(const std::u16string& path) {
  if (auto refused = Refused(path)) return refused;
  if (!RemoveDirectoryW(Wide(path).c_str())) return LastFailure();
  return std::nullopt;
}

std::optional<WindowsFailure> MoveEntry(const std::u16string& source, const std::u16string& target, bool replace) {
  if (auto refused = Refused(source)) return refused;
  if (auto refused = Refused(target)) return refused;
  // Never MOVEFILE_COPY_ALLOWED: a move to another volume fails rather than copying.
  const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  if (!MoveFileExW(Wide(source).c_str(), Wide(target).c_str(), flags)) return LastFailure();
  return std::nullopt;
}

std::optional<WindowsFailure> CopyRegularFile(const std::u16string& source, const std::u16string& target) {
  if (auto refused = Refused(source)) return refused;
  if (auto refused = Refused(target)) return refused;
  if (!CopyFileW(Wide(source).c_str(), Wide(target).c_str(), FALSE)) return LastFailure();
  return std::nullopt;
}

std::optional<WindowsFailure> CreateNewFile(const std::u16string& path) {
  if (auto refused = Refused(path)) return refused;
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastFailure();
  CloseHandle(handle);
  return std::nullopt;
}

std::variant<std::u16string, WindowsFailure> CurrentDirectory() {
  auto directory = Filled([](wchar_t* into, DWORD size) { return GetCurrentDirectoryW(size, into); });
  if (!directory) return LastFailure();
  return *directory;
}

std::u16string TemporaryDirectory() {
  auto directory = Filled([](wchar_t* into, DWORD size) { return GetTempPathW(size, into); }).value_or(u"C:\\Windows\\Temp\\");
  if (directory.size() > 3 && (directory.back() == u'\\' || directory.back() == u'/')) directory.pop_back();
  return directory;
}

std::optional<std::u16string> EnvironmentValue(const std::u16string& name) {
  const std::wstring wide = Wide(name);
  SetLastError(ERROR_SUCCESS);
  auto value = Filled([&wide](wchar_t* into, DWORD size) { return GetEnvironmentVariableW(wide.c_str(), into, size); });
  if (value) return value;
  // Set but empty, or unset.
  if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::u16string();
}

std::optional<std::u16string> ProfileDirectory() {
  PWSTR path = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::u16string> directory;
  if (SUCCEEDED(found) && path != nullptr) directory = Narrow(path, wcslen(path));
  CoTaskMemFree(path);  // also when the call fails
  return directory;
}

std::variant<Handle, WindowsFailure> OpenForReading(const std::u16string& path) {
  if (auto refused = Refused(path)) return *refused;
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastFailure();
  return handle;
}

std::variant<std::size_t, WindowsFailure> ReadSome(Handle file, char* into, std::size_t size) {
  DWORD read = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(file, into, asked, &read, nullptr)) return LastFailure();
  return static_cast<std::size_t>(read);
}

void CloseFile(Handle file) { CloseHandle(file); }

}  // namespace ombrix::windows::platform
