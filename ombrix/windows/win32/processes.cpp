// Windows child processes: creation with pipes or a pseudo console, and the operations on a child.

#include "ombrix/windows/win32/windows_headers.h"

#include <vector>

#include "ombrix/windows/child_calls.h"
#include "ombrix/windows/platform.h"

namespace ombrix::windows::platform {

namespace {

WindowsFailure LastFailure(std::string context = {}) { return WindowsFailure::System(GetLastError(), std::move(context)); }

void Close(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

struct Pipe {
  HANDLE read = nullptr, write = nullptr;
};

// A pipe whose agent end (`agent_reads`: the read end) is never inheritable.
std::optional<WindowsFailure> MakePipe(Pipe& pipe, bool agent_reads, bool child_inherits) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, child_inherits ? TRUE : FALSE};
  if (!CreatePipe(&pipe.read, &pipe.write, &attributes, 0)) return LastFailure();
  if (child_inherits && !SetHandleInformation(agent_reads ? pipe.read : pipe.write, HANDLE_FLAG_INHERIT, 0)) {
    auto failure = LastFailure();
    Close(pipe.read);
    Close(pipe.write);
    return failure;
  }
  return std::nullopt;
}

struct ChildStdio {
  Pipe output, input, error;
  HANDLE null_device = nullptr;
  HPCON console = nullptr;

  void CloseAll() {
    for (HANDLE* handle : {&output.read, &output.write, &input.read, &input.write, &error.read, &error.write, &null_device})
      Close(*handle);
    if (console != nullptr) ClosePseudoConsole(console);
    console = nullptr;
  }
};

std::optional<WindowsFailure> MakeStdio(ChildStdio& stdio, std::optional<ConsoleSize> console, ErrorSide side) {
  const bool inherit = !console;
  if (inherit && side == ErrorSide::kPiped)
    if (auto failure = MakePipe(stdio.error, true, true)) return failure;
  if (inherit && side == ErrorSide::kDiscard) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    stdio.null_device = CreateFileW(L"NUL", FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (stdio.null_device == INVALID_HANDLE_VALUE || stdio.null_device == nullptr) {
      stdio.null_device = nullptr;
      return LastFailure();
    }
  }
  if (auto failure = MakePipe(stdio.output, true, inherit)) return failure;
  if (auto failure = MakePipe(stdio.input, false, inherit)) return failure;
  if (console) {
    const COORD size{static_cast<SHORT>(console->cols), static_cast<SHORT>(console->rows)};
    const HRESULT made = CreatePseudoConsole(size, stdio.input.read, stdio.output.write, 0, &stdio.console);
    if (made < 0) {
      stdio.console = nullptr;
      return WindowsFailure{static_cast<std::int32_t>(made), {}};
    }
  }
  return std::nullopt;
}

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

std::variant<SpawnedChild, WindowsFailure> SpawnProcess(const PreparedLaunch& launch, std::optional<ConsoleSize> console,
                                                        ErrorSide error_side) {
  ChildStdio stdio;
  if (auto failure = MakeStdio(stdio, console, error_side)) {
    stdio.CloseAll();
    return *failure;
  }
  // The child's own handles, the only ones it inherits (a handle list, not every inheritable
  // handle of the agent): a start at the same moment never holds another start's pipes open.
  std::vector<HANDLE> inherited;
  HANDLE error_handle = nullptr;
  if (!console) {
    error_handle = error_side == ErrorSide::kPiped ? stdio.error.write
                   : error_side == ErrorSide::kDiscard ? stdio.null_device
                                                        : stdio.output.write;
    inherited = {stdio.input.read, stdio.output.write};
    if (error_handle != stdio.output.write) inherited.push_back(error_handle);
  }
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buffer(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    stdio.CloseAll();
    return LastFailure("failed to InitializeProcThreadAttributeList");
  }
  BOOL updated = console ? UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, stdio.console,
                                                     sizeof(HPCON), nullptr, nullptr)
                         : UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  if (!updated) {
    auto failure = LastFailure("failed to UpdateProcThreadAttribute");
    DeleteProcThreadAttributeList(list);
    stdio.CloseAll();
    return failure;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.lpAttributeList = list;
  if (!console) {
    startup.StartupInfo.hStdInput = stdio.input.read;
    startup.StartupInfo.hStdOutput = stdio.output.write;
    startup.StartupInfo.hStdError = error_handle;
  }
  std::wstring application = Wide(launch.application), line = Wide(launch.command_line);
  std::wstring directory = launch.working_directory ? Wide(*launch.working_directory) : std::wstring();
  std::wstring block = launch.environment_block ? Wide(*launch.environment_block) : std::wstring();
  PROCESS_INFORMATION created{};
  const BOOL started =
      CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, console ? FALSE : TRUE,
                     EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                     launch.environment_block ? block.data() : nullptr,
                     launch.working_directory ? directory.c_str() : nullptr, &startup.StartupInfo, &created);
  const DWORD start_error = started ? 0 : GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!started) {
    stdio.CloseAll();
    return WindowsFailure::System(start_error);
  }
  // The child's ends now live in the child (or the console); the agent keeps its own.
  Close(stdio.input.read);
  Close(stdio.output.write);
  Close(stdio.error.write);
  Close(stdio.null_device);
  SpawnedChild child{created.hProcess, created.hThread, created.dwProcessId,
                     stdio.input.write, stdio.output.read, stdio.error.read, stdio.console};
  return child;
}

std::optional<WindowsFailure> ResizeConsole(Handle console, ConsoleSize size) {
  const HRESULT resized = ResizePseudoConsole(static_cast<HPCON>(console),
                                              COORD{static_cast<SHORT>(size.cols), static_cast<SHORT>(size.rows)});
  if (resized < 0) return WindowsFailure{static_cast<std::int32_t>(resized), {}};
  return std::nullopt;
}

std::optional<WindowsFailure> KillChild(Handle process) {
  if (!TerminateProcess(process, 137)) return LastFailure();
  return std::nullopt;
}

std::optional<WindowsFailure> TerminateChild(Handle process) {
  BOOL wow64 = FALSE;
  if (IsWow64Process(process, &wow64) && wow64) {
    // The 64-bit ExitProcess address means nothing in a 32-bit child.
    if (!TerminateProcess(process, 0)) return LastFailure();
    return std::nullopt;
  }
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC exit_process = kernel != nullptr ? GetProcAddress(kernel, "ExitProcess") : nullptr;
  if (exit_process == nullptr) return LastFailure();
  DWORD thread_id = 0;
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                                              reinterpret_cast<void*>(exit_process)),
                                     nullptr, 0, &thread_id);
  if (thread == nullptr || thread == INVALID_HANDLE_VALUE) return LastFailure();
  CloseHandle(thread);
  return std::nullopt;
}

std::variant<Handle, WindowsFailure> MakeCancelEvent() {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr || event == INVALID_HANDLE_VALUE) return LastFailure();
  return event;
}

std::optional<WindowsFailure> SignalCancel(Handle event) {
  if (!SetEvent(event)) return LastFailure();
  return std::nullopt;
}

std::variant<std::uint32_t, WindowsFailure> WaitForChild(Handle process, Handle cancel) {
  HANDLE handles[2] = {cancel, process};
  const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (woken == WAIT_FAILED) return LastFailure();
  if (woken == WAIT_OBJECT_0) return WindowsFailure{kCancelledHresult, {}};
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return LastFailure();
  return static_cast<std::uint32_t>(code);
}

std::optional<WindowsFailure> CloseOwnedHandle(Handle handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || CloseHandle(handle)) return std::nullopt;
  return LastFailure();
}

}  // namespace ombrix::windows::platform

namespace ombrix::windows {

namespace {

class SystemCalls final : public ChildCalls {
 public:
  std::optional<WindowsFailure> Kill(Handle process) override { return platform::KillChild(process); }
  std::optional<WindowsFailure> Terminate(Handle process) override { return platform::TerminateChild(process); }
  std::variant<Handle, WindowsFailure> MakeCancelEvent() override { return platform::MakeCancelEvent(); }
  std::optional<WindowsFailure> SignalCancel(Handle event) override { return platform::SignalCancel(event); }
  std::variant<std::uint32_t, WindowsFailure> WaitForExit(Handle process, Handle cancel) override {
    return platform::WaitForChild(process, cancel);
  }
  std::optional<WindowsFailure> Close(Handle handle) override { return platform::CloseOwnedHandle(handle); }
};

class SystemPipes final : public PipeCalls {
 public:
  std::variant<std::size_t, WindowsFailure> Read(Handle pipe, std::span<std::uint8_t> buffer) override {
    DWORD count = 0;
    if (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) return std::size_t{count};
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};  // the child's end is closed
    return WindowsFailure::System(error);
  }
  std::variant<std::size_t, WindowsFailure> Write(Handle pipe, std::span<const std::uint8_t> data) override {
    DWORD count = 0;
    if (!WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &count, nullptr)) return LastFailureOf();
    return std::size_t{count};
  }
  std::optional<WindowsFailure> Close(Handle handle) override { return platform::CloseOwnedHandle(handle); }

 private:
  static WindowsFailure LastFailureOf() { return WindowsFailure::System(GetLastError()); }
};

}  // namespace

std::shared_ptr<ChildCalls> SystemChildCalls() { return std::make_shared<SystemCalls>(); }
std::shared_ptr<PipeCalls> SystemPipeCalls() { return std::make_shared<SystemPipes>(); }

}  // namespace ombrix::windows
