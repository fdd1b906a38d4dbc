// Windows: thread names through SetThreadDescription. Compiled against the Windows headers only.

#include <windows.h>

#include <string>

#include "brume/session/named_thread.h"

namespace brume::session {

// SetThreadDescription exists from Windows 10 1607 on; looked up so that older systems still run.
void name_this_thread(const char* name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!describe) return;
  std::wstring wide;
  for (const char* c = name; *c; ++c) wide.push_back(wchar_t(static_cast<unsigned char>(*c)));
  describe(GetCurrentThread(), wide.c_str());
}

}  // namespace brume::session
