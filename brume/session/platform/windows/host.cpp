// Windows: the supervisor's start-up and its back end: the agent in a pseudo console of the bundled
// conpty.dll inside a kill-on-close job, the lock and socket files of the session directory with
// their identities, and Winsock sockets. Compiled against the Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include "brume/session/platform/windows/host.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "brume/session/console_redraw.h"
#include "brume/session/host_files.h"
#include "brume/session/host_loop.h"
#include "brume/session/http_client.h"
#include "brume/session/library_loader.h"
#include "brume/session/named_thread.h"
#include "brume/session/platform/windows/agent_console.h"
#include "brume/session/platform/windows/agent_host.h"
#include "brume/session/platform/windows/session_dir.h"
#include "brume/session/platform/windows/session_files.h"
#include "brume/session/platform/windows/session_sockets.h"
#include "brume/session/platform/windows_session_paths.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session::windows {

namespace {

using namespace std::chrono_literals;

std::wstring wide_path(const std::string& path) {
  auto wide = windows_text::widen(path);
  return std::wstring(wide.begin(), wide.end());
}

IoError system_error() { return last_error(GetLastError()); }

// The volume serial number and the file index.
IoResult<FileIdentity> file_identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return system_error();
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The entry itself, never what a link there points to.
IoResult<FileIdentity> path_identity(const std::string& path) {
  OwnedHandle file(CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return system_error();
  return file_identity(file.get());
}

struct WinsockCalls {
  using Socket = WinSocket;
  static IoResult<size_t> receive(Socket& s, uint8_t* buffer, size_t size) { return socket_recv(s.handle(), buffer, size); }
  static IoStatus send_all(Socket& s, const uint8_t* bytes, size_t size) { return windows::send_all(s.handle(), bytes, size); }
  static void shutdown(Socket& s) { socket_shutdown(s.handle()); }
  static bool peer_is_this_user(Socket& s) {
    auto same = peer_is_same_user(s.handle());
    return same && same.value();
  }
  static IoResult<bool> wait_for_client(Socket& s, std::chrono::milliseconds timeout) {
    auto ready = poll_listener(s.handle(), timeout);
    if (!ready) return ready.error();
    return ready.value() == winsock::PollAnswer::Ready;
  }
  static IoResult<Socket> accept(Socket& s) { return accept_connection(s.handle()); }
};

// One end of an anonymous pipe of the pseudo console; a broken pipe is its end.
class PipeEnd final : public ConsoleEnd {
 public:
  explicit PipeEnd(HANDLE pipe) : pipe_(pipe) {}
  IoResult<size_t> read(uint8_t* buffer, size_t size) override {
    DWORD got = 0;
    if (ReadFile(pipe_.get(), buffer, DWORD(std::min<size_t>(size, 1 << 30)), &got, nullptr)) return size_t(got);
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return size_t(0);
    return last_error(code);
  }
  IoResult<size_t> write(const uint8_t* bytes, size_t size) override {
    DWORD put = 0;
    if (!WriteFile(pipe_.get(), bytes, DWORD(std::min<size_t>(size, 1 << 30)), &put, nullptr)) return system_error();
    return size_t(put);
  }

 private:
  OwnedHandle pipe_;
};

// The pseudo console while it is open; empty once closed, for good.
struct ConsoleSlot {
  std::mutex mutex;
  HPCON console = nullptr;
};

IoStatus resize_pseudo_console(const ConPty& conpty, ConsoleSlot& slot, uint16_t cols, uint16_t rows) {
  std::lock_guard guard(slot.mutex);
  if (!slot.console || !conpty.resize) return Done{};
  HRESULT result = conpty.resize(slot.console, console_coord(cols, rows));
  if (result != S_OK) return IoError{IoKind::Other, "ResizePseudoConsole answered " + hresult_text(result)};
  return Done{};
}

// The close runs on "console-close", so that the loop never waits for it while the reader drains.
void close_pseudo_console(const ConPty& conpty, ConsoleSlot& slot) {
  HPCON console = nullptr;
  {
    std::lock_guard guard(slot.mutex);
    std::swap(console, slot.console);
  }
  if (!console || !conpty.close) return;
  ClosePseudoConsoleFn close = conpty.close;
  (void)start_named_thread("console-close", [close, console] { close(console); });
}

class DirectoryFiles final : public LockedSessionFiles<OwnedHandle> {
 public:
  using LockedSessionFiles::LockedSessionFiles;
  IoStatus make_directory_private() override { return make_private_directory(dir); }
  IoResult<FileIdentity> held_lock_identity() override { return file_identity(lock_file.get()); }
  IoResult<FileIdentity> lock_path_identity() override { return path_identity(windows_dir::session_lock_path(dir, id)); }
  bool retake_lock() override {
    OwnedHandle reopened(open_session_lock_file(wide_path(windows_dir::session_lock_path(dir, id))));
    if (!reopened.valid()) return false;
    DWORD error = 0;
    if (try_lock_file(reopened.get(), error) != LockOutcome::Taken) return false;
    lock_file = std::move(reopened);
    return true;
  }
  IoResult<FileIdentity> socket_path_identity() override { return path_identity(windows_dir::session_socket_path(dir, id)); }
  IoResult<std::shared_ptr<HostListener>> bind_listener() override {
    std::string bind_path = windows_dir::session_bind_path(dir, id);
    if (auto removed = remove_file(bind_path); !removed) return removed.error();
    auto listener = listen_unix_socket(bind_path);
    if (!listener) return listener.error();
    return std::shared_ptr<HostListener>(std::make_shared<SocketListener<WinsockCalls>>(std::move(listener.value())));
  }
  // One move over whatever stands at the socket path, so that it never names a half-made socket.
  IoStatus move_bind_to_socket() override {
    if (!MoveFileExW(wide_path(windows_dir::session_bind_path(dir, id)).c_str(),
                     wide_path(windows_dir::session_socket_path(dir, id)).c_str(), MOVEFILE_REPLACE_EXISTING))
      return system_error();
    return Done{};
  }
  void remove_bind_file() override { (void)remove_file(windows_dir::session_bind_path(dir, id)); }
  void remove_socket_file() override { (void)remove_file(windows_dir::session_socket_path(dir, id)); }
};

class WindowsHost final : public FileBackedHostOver<DirectoryFiles> {
 public:
  using FileBackedHostOver::FileBackedHostOver;
  ConPty conpty;
  std::shared_ptr<ConsoleSlot> console = std::make_shared<ConsoleSlot>();
  OwnedHandle job;
  std::shared_ptr<OwnedHandle> process;

  void close_console() override { close_pseudo_console(conpty, *console); }
  void terminate_agent() override {
    if (job.valid()) TerminateJobObject(job.get(), 1);
  }
  void redraw_console() override {
    auto slot = console;
    ConPty functions = conpty;
    redraw_console_through(
        [slot, functions](uint16_t cols, uint16_t rows) { return resize_pseudo_console(functions, *slot, cols, rows); },
        console_size);
  }
  // Closing the job ends every process left in it.
  void release_agent() override {
    job.close();
    process.reset();
  }

 protected:
  void resize_console_now(uint16_t cols, uint16_t rows) override {
    (void)resize_pseudo_console(conpty, *console, cols, rows);
  }
};

std::optional<uint32_t> wait_agent_exit(const std::shared_ptr<OwnedHandle>& process) {
  if (WaitForSingleObject(process->get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process->get(), &code)) return std::nullopt;
  return uint32_t(code);
}

// The functions of conpty.dll as the agent start takes them.
Result<ConPty, Failure> pseudo_console_functions() {
  auto library = conpty_library("conpty.dll");
  if (!library) return Failure{library.error().text};
  ConPty functions;
  functions.path = library->path;
  functions.create = reinterpret_cast<CreatePseudoConsoleFn>(library->create);
  functions.resize = reinterpret_cast<ResizePseudoConsoleFn>(library->resize);
  functions.close = reinterpret_cast<ClosePseudoConsoleFn>(library->close);
  return functions;
}

CommandStatus clear_lock_file(const OwnedHandle& lock) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(lock.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(lock.get()))
    return start_error("cannot clear the session lock: " + system_error().text, "lock");
  return Done{};
}

// The agent in a pseudo console of conpty.dll, inside a job that ends it with the supervisor.
class ConPtyLauncher final : public AgentLauncher {
 public:
  explicit ConPtyLauncher(WindowsHost& windows) : windows_(windows) {}
  CommandResult<StartedConsole> start(const HostArgs& args, ConsoleDimensions size) override {
    windows_.console_size->cols = size.cols;
    windows_.console_size->rows = size.rows;
    auto cwd = current_directory();
    auto functions = pseudo_console_functions();
    if (!functions) return agent_start_error(args.command, functions.error().text);
    windows_.conpty = functions.value();
    std::vector<windows_text::Wide> command;
    for (const auto& item : args.command) command.push_back(windows_text::widen(item));
    auto agent = start_session_agent(windows_.conpty, command, windows_text::widen(windows_.directory.id),
                                     windows_text::widen(windows_.directory.dir), size.cols, size.rows);
    if (!agent) return agent.error();
    AgentConsole& started = agent->console;
    windows_.job = OwnedHandle(started.job);
    windows_.process = std::make_shared<OwnedHandle>(started.process);
    {
      std::lock_guard guard(windows_.console->mutex);
      windows_.console->console = started.console;
    }
    auto process = windows_.process;
    return StartedConsole{std::make_unique<PipeEnd>(started.input_write), std::make_unique<PipeEnd>(started.output_read),
                          [process] { return wait_agent_exit(process); }, int32_t(started.pid),
                          cwd ? windows_text::display(*cwd) : std::string()};
  }
  bool start_platform_threads(const std::shared_ptr<HostEventQueue>&) override { return true; }
  void abandon() override {
    windows_.terminate_agent();
    windows_.release_agent();
  }

 private:
  WindowsHost& windows_;
};

}  // namespace

CommandResult<uint32_t> run_host(const std::optional<std::string>& session_dir_option, const HostArgs& args) {
  auto dir = ensure_session_dir(session_dir_option);
  if (!dir) return dir.error();
  OwnedHandle lock(open_session_lock_file(wide_path(windows_dir::session_lock_path(dir.value(), args.id))));
  if (!lock.valid()) return CommandError{"the supervisor has no session lock: " + system_error().text, "lock", 0};
  auto taken = wait_for_session_lock([&]() -> IoResult<bool> {
    DWORD error = 0;
    LockOutcome outcome = try_lock_file(lock.get(), error);
    if (outcome == LockOutcome::Failed) return last_error(error);
    return outcome == LockOutcome::Taken;
  });
  if (!taken || !taken.value()) return without_lock(taken);
  auto back_end = std::make_unique<WindowsHost>(DirectoryFiles(dir.value(), args.id, std::move(lock)));
  WindowsHost& windows = *back_end;
  auto host = std::make_unique<SessionHost>(steady_clock(), std::move(back_end));
  ConPtyLauncher launcher(windows);
  CommandStatus ready = clear_lock_file(windows.directory.lock_file);
  if (auto sockets = winsock_startup(); ready && !sockets)
    ready = start_error("cannot open the socket of the session: " + sockets.error().text, "socket");
  return serve_session(std::move(host), windows, launcher, args, ready, post_hook_event);
}

}  // namespace brume::session::windows
