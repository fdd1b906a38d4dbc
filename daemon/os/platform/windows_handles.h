#pragma once
// Windows only (include after <windows.h>): the platform interfaces' handles and the system's.

#include "daemon/os/platform/windows_token.h"

namespace app::daemon::os::platform {

inline HANDLE native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
inline Handle portable(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

}  // namespace app::daemon::os::platform
