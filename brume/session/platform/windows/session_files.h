#pragma once
// Windows: the session lock file (a byte-range lock on byte 0), the reason a failed supervisor
// records in it, and the detached start of the supervisor. Compiled against the Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include <string>
#include <vector>

#include "brume/session/cli.h"
#include "brume/session/client.h"
#include "brume/session/errors.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session::windows {

enum class LockOutcome { Taken, HeldElsewhere, Failed };

// OPEN_ALWAYS for reading and writing, shared with every other process; INVALID_HANDLE_VALUE on failure.
HANDLE open_session_lock_file(const std::wstring& path);
// An exclusive lock of byte 0 without waiting; `error` is set unless the lock was taken.
LockOutcome try_lock_file(HANDLE file, DWORD& error);

// An open handle, closed when dropped; closing a lock file frees the lock it holds.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void close();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// "cannot lock <dir>\<id>.lock: <error>" (code "lock").
CommandError lock_error(const std::string& dir, const std::string& id, const IoError& error);
// The lock file of an id, opened or created; its failure as `lock_error`.
CommandResult<OwnedHandle> open_session_lock(const std::string& dir, const std::string& id);
// The exclusive lock of byte 0 without waiting: true when taken, false when another process holds it.
CommandResult<bool> try_session_lock(const std::string& dir, const std::string& id, const OwnedHandle& lock);
// The text recorded in the lock file, trimmed; empty when it cannot be read (a held lock refuses
// reads of its byte, so this is read once the lock is free).
std::string read_lock_reason(const std::string& dir, const std::string& id);

// Puts `text` in place of what the locked file holds: the reason a supervisor's start failed.
void record_lock_reason(const OwnedHandle& lock, const std::string& text);

// The full path of this program as the system gives it (WTF-8).
CommandResult<std::string> executable_path();
// Empties the lock file `run` holds, so that no reason of an earlier supervisor stays in it.
CommandStatus truncate_lock(const std::string& dir, const std::string& id, const OwnedHandle& lock);
// `run`'s start of the supervisor of a new session while it holds `lock`: the working directory
// and the agent command checked, a stale socket removed, the lock file emptied, then this program
// detached with the hidden `host` command.
CommandResult<OwnedHandle> start_supervisor(const std::string& dir, const RunArgs& args, WindowSize size,
                                            const OwnedHandle& lock);
// The detached start of the supervisor's argument list, its failures worded for `run`.
CommandResult<OwnedHandle> spawn_supervisor(const std::vector<windows_text::Wide>& arguments, bool no_breakaway);
// False once the process has ended or its state cannot be read.
bool process_running(const OwnedHandle& process);

}  // namespace brume::session::windows
