// Windows: run, attach, list and stop over the Winsock session sockets, the LocalAppData session
// directory and the LockFileEx lock; the flows themselves are the portable ones (command_flow).

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>
#include <shellapi.h>

#include "brume/session/platform/windows/commands.h"

#include <optional>
#include <string>
#include <vector>

#include "brume/session/command_flow.h"
#include "brume/session/platform/windows/client.h"
#include "brume/session/platform/windows/host.h"
#include "brume/session/platform/windows/session_dir.h"
#include "brume/session/platform/windows/session_files.h"
#include "brume/session/platform/windows/session_probes.h"
#include "brume/session/platform/windows_text.h"
#include "brume/session/session_id.h"

namespace brume::session::windows {
namespace {

// `run` over the Winsock session sockets, the LockFileEx lock and the detached CreateProcessW start.
class WindowsRunSteps : public RunSteps {
 public:
  WindowsRunSteps(std::string dir, const RunArgs& args) : dir_(std::move(dir)), args_(args), size_(measure_window_size()) {}
  CommandResult<bool> connect() override { return keep_connected(connect_session(dir_, args_.id), socket_); }
  CommandResult<uint32_t> attach() override { return attach_client(args_.id, std::move(socket_)); }
  CommandResult<bool> lock() override {
    if (auto opened = keep_value(open_session_lock(dir_, args_.id), lock_); !opened) return opened.error();
    return try_session_lock(dir_, args_.id, lock_);
  }
  void unlock() override { lock_.close(); }
  CommandStatus start_supervisor() override {
    auto started = windows::start_supervisor(dir_, args_, size_, lock_);
    if (!started) return started.error();
    supervisor_ = std::move(started.value());
    return Done{};
  }
  bool supervisor_alive() override { return process_running(supervisor_); }
  std::string lock_reason() override { return read_lock_reason(dir_, args_.id); }
  Clock::time_point now() override { return Clock::now(); }
  void pause() override { Sleep(10); }

 private:
  std::string dir_;
  RunArgs args_;
  WindowSize size_;
  WinSocket socket_;
  OwnedHandle lock_;
  OwnedHandle supervisor_;
};

class WindowsBackEnd : public CommandBackEnd {
 public:
  CommandResult<std::string> session_dir(const std::optional<std::string>& option) override {
    return ensure_session_dir(option);
  }
  std::unique_ptr<RunSteps> run_steps(const std::string& dir, const RunArgs& args) override {
    return std::make_unique<WindowsRunSteps>(dir, args);
  }
  CommandResult<SessionListing> list(const std::optional<std::string>& option) override { return list_sessions(option); }
  CommandResult<StopOutcome> stop(const std::optional<std::string>& option, const std::string& id,
                                  std::chrono::milliseconds grace) override {
    return stop_session(option, id, grace);
  }
  CommandStatus write_output(const std::string& text) override {
    if (auto written = write_text(GetStdHandle(STD_OUTPUT_HANDLE), text); !written) return output_error(written.error());
    return Done{};
  }
  CommandResult<uint32_t> host(const std::optional<std::string>& option, const HostArgs& args) override {
    return run_host(option, args);
  }
  uint32_t hook(const std::optional<std::string>& option, const HookArgs& args) override { return run_hook(option, args); }
};

}  // namespace

CommandResult<uint32_t> run_command(const Cli& cli) {
  WindowsBackEnd back_end;
  return dispatch_command(cli, back_end);
}

int program_main() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide && i < count; ++i) {
    args.push_back(windows_text::wtf8(windows_text::Wide(wide[i], wide[i] + lstrlenW(wide[i]))));
  }
  if (wide) LocalFree(wide);
  return program_entry(args, run_command, [](int stream, const std::string& text) {
    (void)write_text(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), text);
  });
}

}  // namespace brume::session::windows
