// The environment keys of the registry, value by value.

#include "ombrix/windows/win32/windows_headers.h"

#include <vector>

#include "ombrix/windows/platform.h"

namespace ombrix::windows::platform {

namespace {

// Closed on every way out; the predefined roots are never closed.
struct OpenedKey {
  HKEY key = nullptr;
  ~OpenedKey() {
    if (key != nullptr) RegCloseKey(key);
  }
};

}  // namespace

std::variant<std::vector<RegistryValue>, WindowsFailure> ReadEnvironmentKey(EnvironmentKey which) {
  const HKEY root = which == EnvironmentKey::kMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const wchar_t* subkey =
      which == EnvironmentKey::kMachine ? L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment" : L"Environment";
  OpenedKey opened;
  if (const LSTATUS status = RegOpenKeyExW(root, subkey, 0, KEY_READ, &opened.key); status != ERROR_SUCCESS) {
    opened.key = nullptr;
    return WindowsFailure::System(static_cast<std::uint32_t>(status));
  }
  std::vector<RegistryValue> values;
  std::vector<BYTE> data(2048);
  for (DWORD index = 0;;) {
    wchar_t name[2048];
    DWORD name_length = 2048, type = 0, size = static_cast<DWORD>(data.size());
    const LSTATUS status = RegEnumValueW(opened.key, index, name, &name_length, nullptr, &type, data.data(), &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA && size > data.size()) {
      data.resize(size);
      continue;  // the same index again, with room for the value
    }
    ++index;
    if (status != ERROR_SUCCESS) continue;  // also a name longer than the buffer: skipped, not read again
    RegistryValue value;
    value.name.assign(reinterpret_cast<const char16_t*>(name), name_length);
    value.type = type;
    value.data.assign(reinterpret_cast<const char16_t*>(data.data()), size / 2);
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace ombrix::windows::platform
