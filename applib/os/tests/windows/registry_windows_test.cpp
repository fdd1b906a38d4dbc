// The registry binding itself: the velmora:// scheme written under HKCU, read back through the
// binding and through the system's own reader, then removed.

#include "applib/os/platform/windows_api.h"
#include "applib/os/win/registry_helper.h"
#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace app::os::win {
namespace {

constexpr const char* kClassKey = "Software\\Classes\\velmora";

// What the shell itself reads: RegGetValueW, apart from the binding.
std::wstring systemValue(const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
  return status == ERROR_SUCCESS ? std::wstring(buffer) : L"<" + std::to_wstring(status) + L">";
}

TEST(WindowsRegistry, TheSchemeIsWrittenUnderTheUserReadBackAndRemoved) {
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\velmora");
  Win32RegistryHelper registry(platform::nativeWindowsApi());
  // An installation under a profile named in three scripts.
  const std::string executable = "C:\\Users\\Jörg Жук 李\\AppData\\Local\\Velmora\\velmorad.exe";
  ASSERT_TRUE(registry.registerProtocolHandler("velmora", quill::util::PathOfUtf8(executable), {"handleUri"}));

  const std::string command = "\"" + executable + "\" handleUri \"%1\"";
  EXPECT_EQ(registry.readProtocolHandler("velmora"), command);
  EXPECT_EQ(registry.readRegValue(platform::kHkeyCurrentUser, kClassKey, "URL Protocol"), "\"\"");
  EXPECT_EQ(registry.readRegValue(platform::kHkeyCurrentUser, kClassKey, ""), "\"URL: velmora Protocol\"");
  EXPECT_EQ(systemValue(L"Software\\Classes\\velmora\\shell\\open\\command", nullptr),
            L"\"C:\\Users\\Jörg Жук 李\\AppData\\Local\\Velmora\\velmorad.exe\" handleUri \"%1\"");

  registry.writeRegValue(platform::kHkeyCurrentUser, kClassKey, "Übersicht", "grüße");
  EXPECT_EQ(registry.readRegValue(platform::kHkeyCurrentUser, kClassKey, "Übersicht"), "grüße") << "UTF-8 both ways";

  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\velmora"), ERROR_SUCCESS);
  EXPECT_EQ(registry.readProtocolHandler("velmora"), std::nullopt);
  EXPECT_EQ(registry.readRegValue(platform::kHkeyCurrentUser, kClassKey, "URL Protocol"), std::nullopt);
}

TEST(WindowsRegistry, TheAnsiCodePageAndAnErrorTextComeFromTheSystem) {
  const auto api = platform::nativeWindowsApi();
  EXPECT_EQ(api->getACP(), GetACP());
  EXPECT_FALSE(api->errorMessage(ERROR_FILE_NOT_FOUND).empty());
}

}  // namespace
}  // namespace app::os::win
