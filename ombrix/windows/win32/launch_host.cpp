// The host facts of the program search, from the Win32 calls.

#include "ombrix/windows/win32/windows_headers.h"

#include "ombrix/windows/platform.h"
#include "ombrix/windows/tree_calls.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::windows::platform {

namespace {

std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// A directory the 260-unit buffer holds whole; none when the call fails or the answer is longer.
std::optional<std::u16string> DirectoryFrom(UINT (*WINAPI query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = query(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return FromWide(buffer, length);
}

class Win32LaunchHost : public LaunchHost {
 public:
  bool Exists(const std::u16string& path) const override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data) != 0;
  }
  std::optional<std::u16string> SystemDirectory() const override { return DirectoryFrom(GetSystemDirectoryW); }
  std::optional<std::u16string> WindowsDirectory() const override { return DirectoryFrom(GetWindowsDirectoryW); }
  // A variable set to the empty text is set: an empty PATH is one entry, the current directory.
  std::optional<std::u16string> Variable(const std::u16string& name) const override { return EnvironmentValue(name); }
  std::variant<std::u16string, WindowsFailure> Expand(const std::u16string& text) const override {
    const DWORD size = ExpandEnvironmentStringsW(Wide(text), nullptr, 0);
    std::u16string buffer(size, u'\0');
    const DWORD written = ExpandEnvironmentStringsW(Wide(text), reinterpret_cast<wchar_t*>(buffer.data()), size);
    if (size == 0 || written == 0) return WindowsFailure::System(GetLastError());
    buffer.resize(size - 1);
    return buffer;
  }
  std::vector<std::string> OwnEnvironment() const override {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;  // read as an empty environment
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1)
      entries.push_back(LossyUtf8Of(FromWide(entry, wcslen(entry))));
    FreeEnvironmentStringsW(block);
    return entries;
  }
};

}  // namespace

std::unique_ptr<LaunchHost> MakeLaunchHost() { return std::make_unique<Win32LaunchHost>(); }

}  // namespace ombrix::windows::platform
