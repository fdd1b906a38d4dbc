// advapi32 and kernel32 behind WindowsApi: the registry calls and the ANSI code page; built on Windows
// only. Opened keys travel as their handle's bits; the predefined roots keep their Win32 values.
#include "applib/os/platform/windows_api.h"

#include <windows.h>

#include "applib/os/platform/windows_calls.h"

#include <memory>
#include <string>
#include <vector>

namespace app::os::platform {

namespace {

using namespace app::os::windows_calls;

HKEY native(RegKey key) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(key)); }
RegKey portable(HKEY key) { return static_cast<RegKey>(reinterpret_cast<uintptr_t>(key)); }

class NativeWindows final : public WindowsApi {
 public:
  int32_t regOpenKeyEx(RegKey root, const std::string& subKey, uint32_t access, RegKey* opened) override {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(native(root), wide(subKey).c_str(), 0, access, &key);
    *opened = status == ERROR_SUCCESS ? portable(key) : 0;
    return status;
  }

  int32_t regCreateKeyEx(RegKey root, const std::string& subKey, uint32_t options, uint32_t access, RegKey* opened) override {
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(native(root), wide(subKey).c_str(), 0, nullptr, options, access, nullptr, &key, nullptr);
    *opened = status == ERROR_SUCCESS ? portable(key) : 0;
    return status;
  }

  int32_t regSetValueEx(RegKey key, const std::string& valueName, uint32_t type, const std::vector<uint8_t>& data) override {
    const std::wstring name = wide(valueName);
    return RegSetValueExW(native(key), valueName.empty() ? nullptr : name.c_str(), 0, type, data.data(),
                          static_cast<DWORD>(data.size()));
  }

  // Asks for the size first, then reads; a value that grew in between is read again.
  int32_t regGetValue(RegKey key, const std::string& valueName, uint32_t flags, RegValueData* value) override {
    const std::wstring name = wide(valueName);
    const wchar_t* named = valueName.empty() ? nullptr : name.c_str();
    for (;;) {
      DWORD type = 0;
      DWORD size = 0;
      LSTATUS status = RegGetValueW(native(key), nullptr, named, flags, &type, nullptr, &size);
      if (status != ERROR_SUCCESS) return status;
      std::vector<uint8_t> bytes(size);
      status = RegGetValueW(native(key), nullptr, named, flags, &type, bytes.empty() ? nullptr : bytes.data(), &size);
      if (status == ERROR_MORE_DATA) continue;
      if (status != ERROR_SUCCESS) return status;
      bytes.resize(size);
      value->type = type;
      value->bytes = std::move(bytes);
      return ERROR_SUCCESS;
    }
  }

  int32_t regCloseKey(RegKey key) override { return RegCloseKey(native(key)); }

  std::string errorMessage(int32_t code) const override {
    LPWSTR text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0 || !text) return "Windows error " + std::to_string(code);
    std::string out = narrow(text);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
  }

  uint32_t getACP() const override { return GetACP(); }
};

}  // namespace

std::shared_ptr<WindowsApi> nativeWindowsApi() {
  static const auto api = std::make_shared<NativeWindows>();
  return api;
}

}  // namespace app::os::platform
