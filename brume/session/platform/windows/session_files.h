#pragma once
// Windows: the session lock file (a byte-range lock on byte 0). Compiled against the Windows headers only.

#include <windows.h>

#include <string>

namespace brume::session::windows {

enum class LockOutcome { Taken, HeldElsewhere, Failed };

// OPEN_ALWAYS for reading and writing, shared with every other process; INVALID_HANDLE_VALUE on failure.
HANDLE open_session_lock_file(const std::wstring& path);
// An exclusive lock of byte 0 without waiting; `error` is set unless the lock was taken.
LockOutcome try_lock_file(HANDLE file, DWORD& error);

}  // namespace brume::session::windows
