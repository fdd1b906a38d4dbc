// What the process service needs of the system beyond a child's creation: closing its pseudo console,
// the system's wording of a failure, and the agent's own path.

#include "ombrix/windows/win32/windows_headers.h"

#include <cstdio>

#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::windows::platform {

void ReleaseConsole(Handle console) { ClosePseudoConsole(static_cast<HPCON>(console)); }

std::string SystemErrorText(std::int32_t hresult) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      Win32CodeOf(hresult), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string message;
  if (length > 0 && buffer != nullptr) message.assign(reinterpret_cast<const char16_t*>(buffer), length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n' || message.back() == u' '))
    message.pop_back();
  char code[32];
  std::snprintf(code, sizeof code, "(os error %d)", static_cast<int>(hresult));
  return message.empty() ? std::string(code) : LossyUtf8Of(message) + " " + code;
}

std::variant<std::u16string, WindowsFailure> OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return WindowsFailure::System(GetLastError());
    if (length < path.size()) return std::u16string(path.begin(), path.begin() + length);
    if (path.size() >= 32768) return WindowsFailure::System(ERROR_INSUFFICIENT_BUFFER);
    path.resize(path.size() * 2);
  }
}

bool IsNonDirectory(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Handle CurrentThreadForCancel() {
  HANDLE thread = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, THREAD_TERMINATE, FALSE, 0))
    return nullptr;
  return thread;
}

bool CancelBlockedCall(Handle thread) { return CancelSynchronousIo(static_cast<HANDLE>(thread)) != 0; }

}  // namespace ombrix::windows::platform
