#pragma once
// The seam between the Windows layer's portable rules and the Win32 calls in win32/: what each Win32
// file provides. Handles are the system's opaque pointers; the portable side never opens <windows.h>.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/windows/file_metadata.h"
#include "ombrix/windows/launch_preparation.h"
#include "ombrix/windows/user_environment.h"
#include "ombrix/windows/windows_error.h"

namespace ombrix::windows::platform {

using Handle = void*;

// win32/launch_host.cpp: the host facts of the program search.
std::unique_ptr<LaunchHost> MakeLaunchHost();

// win32/processes.cpp
enum class ErrorSide { kDiscard, kIntoOutput, kPiped };
struct ConsoleSize {
  std::uint16_t rows = 0, cols = 0;
};
struct SpawnedChild {
  Handle process = nullptr, thread = nullptr;
  std::uint32_t pid = 0;
  Handle input = nullptr, output = nullptr, error = nullptr;  // the agent's ends; error only when piped
  Handle console = nullptr;                                   // with a console size
};
// Starts the prepared launch with pipes (the error side as chosen) or a pseudo console. The child
// inherits only its own ends of the pipes: handles of other starts running at the same moment are
// never held open by it.
std::variant<SpawnedChild, WindowsFailure> SpawnProcess(const PreparedLaunch& launch, std::optional<ConsoleSize> console,
                                                        ErrorSide error_side);
std::optional<WindowsFailure> ResizeConsole(Handle console, ConsoleSize size);
// Ends the child with exit code 137.
std::optional<WindowsFailure> KillChild(Handle process);
// Makes the child run ExitProcess(0); a 32-bit child under WOW64, for which the 64-bit ExitProcess
// address is no code, is ended with TerminateProcess and code 0 instead.
std::optional<WindowsFailure> TerminateChild(Handle process);
// An auto-reset event, not signalled; none on failure.
std::variant<Handle, WindowsFailure> MakeCancelEvent();
std::optional<WindowsFailure> SignalCancel(Handle event);
// Blocks until the child exits (its exit code) or `cancel` is signalled (the cancelled HRESULT).
std::variant<std::uint32_t, WindowsFailure> WaitForChild(Handle process, Handle cancel);
std::optional<WindowsFailure> CloseOwnedHandle(Handle handle);

// win32/process_support.cpp: ClosePseudoConsole, which may wait until the console's last output is
// read; the system's wording of an HRESULT, "<message> (os error <hresult>)"; the agent's own path.
void ReleaseConsole(Handle console);
std::string SystemErrorText(std::int32_t hresult);
// The path of the agent's own executable (GetModuleFileNameW of the running module).
std::variant<std::u16string, WindowsFailure> OwnExecutablePath();
// Whether `path` names something that is not a directory (its attributes, a final link followed).
bool IsNonDirectory(const std::u16string& path);
// The calling thread as a handle that another thread can cancel its blocking call through (closed with
// CloseOwnedHandle); and that cancellation (CancelSynchronousIo): false when no call was cancelled.
Handle CurrentThreadForCancel();
bool CancelBlockedCall(Handle thread);

// win32/process_list.cpp: the processes of the machine, from a process snapshot. The image path, start
// time and user are read where the process can be opened; empty or zero where it cannot.
struct SystemProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::u16string image_path;
  std::u16string name;  // the snapshot's file name
  std::uint64_t start_unix_seconds = 0;
  std::optional<std::u16string> user;
};
std::vector<SystemProcess> ListSystemProcesses();
std::optional<SystemProcess> ReadSystemProcess(std::uint32_t pid);
// The words of the process's command line; none when there is no such process, empty when its
// command line cannot be read.
std::optional<std::vector<std::u16string>> ReadSystemProcessArguments(std::uint32_t pid);
// TerminateProcess with the code 137; false when there is no such process or it cannot be ended.
bool KillSystemProcess(std::uint32_t pid);

// win32/files.cpp. Every path holding a NUL is refused as invalid input before any call.
struct PathFailure {
  std::string message;  // the operation's fixed message; empty for a metadata read
  WindowsFailure failure;
  std::u16string path;  // which of an operation's paths failed, where it has two (SameFile)
};
std::variant<WinFileInfo, WindowsFailure> ReadFileInfo(const std::u16string& path, std::int32_t symlink_policy);
std::variant<WinFileInfo, WindowsFailure> ReadOpenedFileInfo(Handle file);
std::variant<bool, PathFailure> SameFile(const std::u16string& first, const std::u16string& second);
struct StoreSpace {
  std::uint64_t total = 0, available = 0;
};
std::variant<StoreSpace, PathFailure> FileStoreSpace(const std::u16string& path);
std::uint32_t LogicalDrives();
std::optional<PathFailure> CreateSymbolicLink(const std::u16string& target, const std::u16string& link);
std::optional<PathFailure> DeleteEntry(const std::u16string& path, bool recursive);
struct AttributeChange {
  std::optional<std::uint32_t> file_attributes;
  std::optional<UnixTime> access_time, modification_time;
};
std::optional<PathFailure> ChangeAttributes(const std::u16string& path, const AttributeChange& change);

// win32/registry.cpp: the values of the machine's ("SYSTEM\CurrentControlSet\Control\Session
// Manager\Environment" under HKEY_LOCAL_MACHINE) or the user's ("Environment" under
// HKEY_CURRENT_USER) environment key, in the key's order; a value that cannot be read is skipped.
std::variant<std::vector<RegistryValue>, WindowsFailure> ReadEnvironmentKey(EnvironmentKey key);

// win32/launcher.cpp: the bridge's ".cmd" launcher in `bridge_dir` (in a fresh directory of its
// own with an exact name), its content written in one piece; the launcher's path, or the failure
// with the path it concerns.
struct LauncherFailure {
  WindowsFailure failure;
  std::u16string path;
};
std::variant<std::u16string, LauncherFailure> WriteLauncher(const std::u16string& agent_path, const std::u16string& bridge_dir,
                                                            const std::string& file_prefix,
                                                            const std::optional<std::u16string>& exact_name);

// win32/named_pipes.cpp. Instances of the bridge's pipe: the first with FILE_FLAG_FIRST_PIPE_INSTANCE
// (a name some other process holds already is refused), every one owner-only.
std::variant<Handle, WindowsFailure> CreatePipeInstance(const std::u16string& name, bool first);
// Waits for a client on `pipe` until `cancel` is signalled; true when one connected.
std::variant<bool, WindowsFailure> AwaitPipeClient(Handle pipe, Handle cancel);
// Reads up to `size` bytes, waiting at most `timeout_ms`: the launch message of each client is read
// apart from the accept loop and with a limit. None when the time ran out.
std::variant<std::optional<std::string>, WindowsFailure> ReadPipe(Handle pipe, std::size_t size, std::uint32_t timeout_ms);
// The client's side: the pipe opened for reading and writing, identification only.
std::variant<Handle, WindowsFailure> OpenPipeAsClient(const std::u16string& name);

// win32/tcp_owner.cpp: the plain agent's own-user check of a loopback peer. `peer` is the other
// end's local address and port, `our` the agent's end (addresses in network order: 4 bytes for v4).
struct TcpEnds {
  bool v6 = false;
  std::array<std::uint8_t, 16> peer_address{}, our_address{};
  std::uint16_t peer_port = 0, our_port = 0;
};
// Whether the process that the TCP table names as the owner of the peer's socket runs as the agent's
// own token user; none when no row names an owner or the owner cannot be read.
std::optional<bool> LoopbackPeerIsOwnUser(const TcpEnds& ends);

}  // namespace ombrix::windows::platform
