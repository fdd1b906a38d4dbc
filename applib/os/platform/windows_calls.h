#pragma once
// What the Windows bindings share (include after <windows.h>; Windows only): UTF-8 and UTF-16 texts
// (the kernel's crossing, kernel/base/native_text.h), and a thread's last error kept right after the
// call that set it.

#include "kernel/base/native_text.h"

#include <string>

namespace app::os::windows_calls {

inline thread_local DWORD lastCallError = 0;

// Passes `result` through after keeping GetLastError() of the call that produced it.
template <class R>
R keepingLastError(R result) {
  lastCallError = GetLastError();
  return result;
}

inline std::wstring wide(const std::string& utf8) { return quill::util::WideOfUtf8(utf8); }

// The UTF-8 text of a null-terminated wide text; none gives the empty text.
inline std::string narrow(const wchar_t* text) { return text ? quill::util::Utf8OfWide(text) : std::string(); }

}  // namespace app::os::windows_calls
