// Windows: the supervisor's start-up and its back end: the agent in a pseudo console of the bundled
// conpty.dll inside a kill-on-close job, the lock and socket files of the session directory with
// their identities, and Winsock sockets. Compiled against the Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include "brume/session/platform/windows/host.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "brume/session/console_redraw.h"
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

// A file's identity: the volume serial number and the file index.
struct PathIdentity {
  uint32_t volume = 0;
  uint64_t index = 0;
  bool operator==(const PathIdentity&) const = default;
};

IoResult<PathIdentity> file_identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return system_error();
  return PathIdentity{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The entry itself, never what a link there points to.
IoResult<PathIdentity> path_identity(const std::string& path) {
  OwnedHandle file(CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return system_error();
  return file_identity(file.get());
}

class WinsockConnection final : public HostConnection {
 public:
  explicit WinsockConnection(WinSocket socket) : socket_(std::move(socket)) {}
  IoResult<size_t> receive(uint8_t* buffer, size_t size) override { return socket_recv(socket_.handle(), buffer, size); }
  IoStatus send_all(const uint8_t* bytes, size_t size) override {
    return windows::send_all(socket_.handle(), bytes, size);
  }
  void shutdown() override { socket_shutdown(socket_.handle()); }
  bool peer_is_this_user() override {
    auto same = peer_is_same_user(socket_.handle());
    return same && same.value();
  }

 private:
  WinSocket socket_;
};

class WinsockListener final : public HostListener {
 public:
  explicit WinsockListener(WinSocket socket) : socket_(std::move(socket)) {}
  IoResult<bool> wait_for_client(std::chrono::milliseconds timeout) override {
    auto ready = poll_listener(socket_.handle(), timeout);
    if (!ready) return ready.error();
    return ready.value() == winsock::PollAnswer::Ready;
  }
  IoResult<std::shared_ptr<HostConnection>> accept() override {
    auto accepted = accept_connection(socket_.handle());
    if (!accepted) return accepted.error();
    return std::shared_ptr<HostConnection>(std::make_shared<WinsockConnection>(std::move(accepted.value())));
  }

 private:
  WinSocket socket_;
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

class WindowsHost final : public HostBackEnd {
 public:
  std::string dir, id;
  OwnedHandle lock_file;
  ConPty conpty;
  std::shared_ptr<ConsoleSlot> console = std::make_shared<ConsoleSlot>();
  std::shared_ptr<ConsoleSize> console_size = std::make_shared<ConsoleSize>();
  OwnedHandle job;
  std::shared_ptr<OwnedHandle> process;
  PathIdentity socket_identity;

  void close_console() override { close_pseudo_console(conpty, *console); }
  void terminate_agent() override {
    if (job.valid()) TerminateJobObject(job.get(), 1);
  }
  void resize_console(uint16_t cols, uint16_t rows) override {
    {
      std::lock_guard guard(console_size->mutex);
      console_size->cols = cols;
      console_size->rows = rows;
    }
    (void)resize_pseudo_console(conpty, *console, cols, rows);
  }
  void redraw_console() override {
    auto slot = console;
    ConPty functions = conpty;
    redraw_console_through(
        [slot, functions](uint16_t cols, uint16_t rows) { return resize_pseudo_console(functions, *slot, cols, rows); },
        console_size);
  }
  std::shared_ptr<HostListener> check_session_paths() override;
  void remove_published_socket() override {
    auto now_at_path = path_identity(windows_dir::session_socket_path(dir, id));
    if (now_at_path && now_at_path.value() == socket_identity)
      (void)remove_file(windows_dir::session_socket_path(dir, id));
  }
  // Closing the job ends every process left in it.
  void release_agent() override {
    job.close();
    process.reset();
  }
  void release_lock() override { lock_file.close(); }

 private:
  bool directory_is_private();
  bool lock_still_held();
};

IoResult<WinSocket> bind_session_listener(const std::string& dir, const std::string& id) {
  std::string bind_path = windows_dir::session_bind_path(dir, id);
  if (auto removed = remove_file(bind_path); !removed) return removed.error();
  return listen_unix_socket(bind_path);
}

// One move over whatever stands at the socket path, so that it never names a half-made socket.
IoResult<PathIdentity> publish_session_socket(const std::string& dir, const std::string& id) {
  std::string socket_path = windows_dir::session_socket_path(dir, id);
  if (!MoveFileExW(wide_path(windows_dir::session_bind_path(dir, id)).c_str(), wide_path(socket_path).c_str(),
                   MOVEFILE_REPLACE_EXISTING))
    return system_error();
  return path_identity(socket_path);
}

bool WindowsHost::directory_is_private() {
  for (auto step : {create_private_directory, check_owned_by_current_user, restrict_to_owner, check_private_directory})
    if (!step(dir)) return false;
  return true;
}

// Retakes the lock on a new lock file when the lock path names another file or nothing.
bool WindowsHost::lock_still_held() {
  auto held = file_identity(lock_file.get());
  auto at_path = path_identity(windows_dir::session_lock_path(dir, id));
  bool same_lock = held && at_path && held.value() == at_path.value();
  if (same_lock || (!held && !at_path)) return true;
  OwnedHandle reopened(open_session_lock_file(wide_path(windows_dir::session_lock_path(dir, id))));
  if (!reopened.valid()) return false;
  DWORD error = 0;
  if (try_lock_file(reopened.get(), error) != LockOutcome::Taken) return false;
  lock_file = std::move(reopened);
  return true;
}

std::shared_ptr<HostListener> WindowsHost::check_session_paths() {
  if (!directory_is_private() || !lock_still_held()) return nullptr;
  auto socket_now = path_identity(windows_dir::session_socket_path(dir, id));
  if (socket_now && socket_now.value() == socket_identity) return nullptr;
  auto listener = bind_session_listener(dir, id);
  if (!listener) return nullptr;
  auto published = publish_session_socket(dir, id);
  if (!published) {
    (void)remove_file(windows_dir::session_bind_path(dir, id));
    return nullptr;
  }
  socket_identity = published.value();
  return std::make_shared<WinsockListener>(std::move(listener.value()));
}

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

CommandStatus start_agent_in_console(SessionHost& host, WindowsHost& windows, const HostArgs& args,
                                     ConsoleDimensions size, HostAgent& started) {
  auto functions = pseudo_console_functions();
  if (!functions) return agent_start_error(args.command, functions.error().text);
  windows.conpty = functions.value();
  std::vector<windows_text::Wide> command;
  for (const auto& item : args.command) command.push_back(windows_text::widen(item));
  auto agent = start_session_agent(windows.conpty, command, windows_text::widen(windows.id),
                                   windows_text::widen(windows.dir), size.cols, size.rows);
  if (!agent) return agent.error();
  started = std::move(agent.value());
  host.info.created_at_ms = now_unix_ms();
  windows.job = OwnedHandle(started.console.job);
  windows.process = std::make_shared<OwnedHandle>(started.console.process);
  {
    std::lock_guard guard(windows.console->mutex);
    windows.console->console = started.console.console;
  }
  return Done{};
}

CommandStatus supervisor_main(SessionHost& host, WindowsHost& windows, const HostArgs& args) {
  if (auto cleared = clear_lock_file(windows.lock_file); !cleared) return cleared;
  ConsoleDimensions start = start_size(args);
  windows.console_size->cols = start.cols;
  windows.console_size->rows = start.rows;
  if (auto created = create_session_screen(host, start); !created) return created;

  auto listener = bind_session_listener(windows.dir, windows.id);
  if (!listener) return start_error("cannot open the socket of the session: " + listener.error().text, "socket");

  auto cwd = current_directory();
  HostAgent agent;
  if (auto started = start_agent_in_console(host, windows, args, start, agent); !started) {
    (void)remove_file(windows_dir::session_bind_path(windows.dir, windows.id));
    return started;
  }
  auto process = windows.process;
  bool ok = start_session_threads(
      host, std::make_unique<PipeEnd>(agent.console.input_write), std::make_unique<PipeEnd>(agent.console.output_read),
      [process] { return wait_agent_exit(process); }, std::make_shared<WinsockListener>(std::move(listener.value())),
      [](const HookTarget& t, const Bytes& b, const ExtraHeaders& h, Clock::time_point d) {
        return post_hook_event(t, b, h, d);
      });
  IoResult<PathIdentity> published = ok ? publish_session_socket(windows.dir, windows.id)
                                        : IoResult<PathIdentity>(IoError{IoKind::Other, "a thread cannot be started"});
  if (!published) {
    if (host.acceptor_stop) host.acceptor_stop->store(true);
    windows.terminate_agent();
    (void)remove_file(windows_dir::session_bind_path(windows.dir, windows.id));
    windows.release_agent();
    return start_error("cannot open the socket of the session: " + published.error().text, "socket");
  }
  windows.socket_identity = published.value();
  fill_session_info(host, args, cwd ? windows_text::display(*cwd) : std::string(), int32_t(agent.console.pid));
  return Done{};
}

CommandError no_lock(const IoError& error) {
  return CommandError{"the supervisor has no session lock: " + error.text, "lock", 0};
}

}  // namespace

CommandResult<uint32_t> run_host(const std::optional<std::string>& session_dir_option, const HostArgs& args) {
  auto dir = ensure_session_dir(session_dir_option);
  if (!dir) return dir.error();
  OwnedHandle lock(open_session_lock_file(wide_path(windows_dir::session_lock_path(dir.value(), args.id))));
  if (!lock.valid()) return no_lock(system_error());
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    DWORD error = 0;
    LockOutcome outcome = try_lock_file(lock.get(), error);
    if (outcome == LockOutcome::Taken) break;
    if (outcome == LockOutcome::Failed) return no_lock(last_error(error));
    if (std::chrono::steady_clock::now() >= deadline) return uint32_t(0);
    std::this_thread::sleep_for(10ms);
  }
  auto back_end = std::make_unique<WindowsHost>();
  WindowsHost& windows = *back_end;
  windows.dir = dir.value();
  windows.id = args.id;
  windows.lock_file = std::move(lock);
  auto host = std::make_unique<SessionHost>(steady_clock(), std::move(back_end));
  const char* variable = std::getenv("BRUME_SESSION_PATH_CHECK_MS");
  host->path_check_interval_ms = path_check_interval_ms(args.path_check_ms, variable);
  auto sockets = winsock_startup();
  CommandStatus started = sockets ? supervisor_main(*host, windows, args)
                                  : CommandStatus(start_error("cannot open the socket of the session: " + sockets.error().text, "socket"));
  if (!started) {
    record_lock_reason(windows.lock_file, started.error().message + " (" + started.error().code + ")");
    windows.lock_file.close();
    return started.error();
  }
  run_session(std::move(host));
  return uint32_t(0);
}

}  // namespace brume::session::windows
