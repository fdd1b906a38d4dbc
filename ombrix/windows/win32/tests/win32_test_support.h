#pragma once
// Helpers of the Win32 tests: reading a child's pipe to its end, taking a variant's value or failing
// the case with the failure's text, a temporary folder and writing a file in it, and an environment
// variable set for one case.

#include "ombrix/windows/win32/windows_headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "ombrix/windows/platform.h"
#include "ombrix/windows/windows_error.h"

namespace ombrix::windows::testing {

// Everything the pipe yields until its writers are gone.
inline std::string ReadToEnd(platform::Handle pipe) {
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(static_cast<HANDLE>(pipe), buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

template <typename Value>
const Value& Ok(const std::variant<Value, WindowsFailure>& result) {
  if (const auto* failure = std::get_if<WindowsFailure>(&result)) ADD_FAILURE() << TextOf(*failure);
  return std::get<Value>(result);
}

// A fresh folder under the temporary one, removed with its content at the end of the case.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  const std::u16string& path() const { return path_; }
  std::u16string Child(const std::u16string& name) const { return path_ + u"\\" + name; }

 private:
  std::u16string path_;
};

inline std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string Narrow16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

inline TemporaryFolder::TemporaryFolder() {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  std::wstring path = std::wstring(base) + L"ombrix-win32-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(GetTickCount64());
  EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
  path_ = Narrow16(path);
}

inline TemporaryFolder::~TemporaryFolder() { platform::DeleteEntry(path_, true); }

// `path` made or emptied, holding `content`.
inline void WriteFile(const std::u16string& path, const std::string& content) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  CloseHandle(file);
}

// An environment variable set for one case (none removes it), restored after it.
class VariableSetting {
 public:
  VariableSetting(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring saved(size, L'\0');
      saved.resize(GetEnvironmentVariableW(name, saved.data(), size));
      saved_ = saved;
    }
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~VariableSetting() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
  VariableSetting(const VariableSetting&) = delete;
  VariableSetting& operator=(const VariableSetting&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

}  // namespace ombrix::windows::testing
