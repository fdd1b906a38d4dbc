#pragma once
// What the Windows bindings share (include after <windows.h>; Windows only): UTF-8 and UTF-16 texts,
// and a thread's last error kept right after the call that set it.

#include <string>

namespace app::os::windows_calls {

inline thread_local DWORD lastCallError = 0;

// Passes `result` through after keeping GetLastError() of the call that produced it.
template <class R>
R keepingLastError(R result) {
  lastCallError = GetLastError();
  return result;
}

inline std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

inline std::string narrow(const wchar_t* text) {
  if (!text) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return std::string();
  std::string out(static_cast<size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace app::os::windows_calls
