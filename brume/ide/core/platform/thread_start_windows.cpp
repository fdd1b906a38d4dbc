// Detached threads on Windows: a 2 MiB stack reservation and the thread's name as its description.
#include <windows.h>

#include <process.h>

#include <memory>

#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/core/platform/windows_text.h"
#include "brume/ide/host/execution.h"

namespace brume::host {

namespace {

unsigned __stdcall thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

// SetThreadDescription exists from Windows 10 1607 on; looked up so that older systems still run.
void describe(HANDLE thread, const std::string& name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const Describe call = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<Describe>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (call) call(thread, core::windows_backend::widen(name).c_str());
}

}  // namespace

std::optional<std::string> start_thread(const std::string& name, std::function<void()> body) {
  auto* boxed = new std::function<void()>(std::move(body));
  const uintptr_t thread =
      _beginthreadex(nullptr, 2 * 1024 * 1024, thread_main, boxed, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    const DWORD error = GetLastError();
    delete boxed;
    return core::windows_backend::io_error_from_system(error).text;
  }
  describe(reinterpret_cast<HANDLE>(thread), name);
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return std::nullopt;
}

}  // namespace brume::host
