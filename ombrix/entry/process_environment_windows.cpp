#include "ombrix/entry/process_environment.h"

#include "ombrix/logging/backtrace.h"
#include "ombrix/windows/wide_text.h"

#include "ombrix/windows/win32/windows_headers.h"

#include <cwchar>
#include <mutex>
#include <string_view>

namespace ombrix::entry {

std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> variables;
  std::lock_guard lock(logging::EnvironmentMutex());
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    const auto text = windows::LossyUtf8Of(std::u16string_view(reinterpret_cast<const char16_t*>(entry), wcslen(entry)));
    // "=C:=C:\dir" entries keep the drive's current directory: their name starts with the "=".
    const auto eq = text.find('=', 1);
    if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
  }
  if (block != nullptr) FreeEnvironmentStringsW(block);
  return variables;
}

}  // namespace ombrix::entry
