#pragma once
// The Windows back end of the owner-only directories. Compiled against the Windows headers only.
#include <windows.h>

#include <string>

namespace brume::core::windows_backend {

// Creates `path` with a protected access list whose only entry grants the current user `mask`.
// Gives 0 or the system's error code.
DWORD create_owner_only_directory(const std::wstring& path, DWORD mask);

// Compares the owner of `path` with the current user; gives 0, ERROR_ACCESS_DENIED or the error.
DWORD check_owned_by_current_user(const std::wstring& path);

}  // namespace brume::core::windows_backend
