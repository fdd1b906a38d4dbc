// The Windows part of the process token: the creation time from GetProcessTimes; built on Windows
// only.
#include "daemon/core/shared/process_token.h"

#include <windows.h>

namespace app::daemon::shared {

std::optional<std::string> ProcessTokenFuncs::windowsProcessToken(int64_t pid) {
  if (!fitsNativePid(pid)) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return std::nullopt;
  FILETIME creation{}, exit{}, kernel{}, user{};
  const bool got = GetProcessTimes(process, &creation, &exit, &kernel, &user) != 0;
  CloseHandle(process);
  if (!got) return std::nullopt;
  return fileTimeText(creation.dwHighDateTime, creation.dwLowDateTime);
}

}  // namespace app::daemon::shared
