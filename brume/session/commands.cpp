#include "brume/session/commands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "brume/session/client.h"
#include "brume/session/command_flow.h"
#include "brume/session/hook_command.h"
#include "brume/session/host.h"
#include "brume/session/launch.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_socket.h"

namespace brume::session {
namespace {

using namespace std::chrono_literals;

// The POSIX back end: AF_UNIX session sockets, the OFD lock and the double-fork start.
class PosixRunSteps : public RunSteps {
 public:
  PosixRunSteps(std::string dir, const RunArgs& args) : dir_(std::move(dir)), args_(args), size_(measure_window_size()) {}
  CommandResult<bool> connect() override { return keep_connected(connect_session(dir_, args_.id), socket_); }
  CommandResult<uint32_t> attach() override { return attach_client(args_.id, std::move(socket_)); }
  CommandResult<bool> lock() override {
    if (auto opened = keep_value(open_session_lock(dir_, args_.id), lock_); !opened) return opened.error();
    auto attempt = try_lock_file(lock_);
    if (!attempt) return lock_error(dir_, args_.id, attempt.error());
    return attempt.value() == LockAttempt::Taken;
  }
  void unlock() override { lock_.close(); }
  CommandStatus start_supervisor() override {
    auto spawned = spawn_detached_supervisor(dir_, args_, size_, lock_);
    if (!spawned) return spawned.error();
    started_ = std::move(spawned.value());
    return Done{};
  }
  bool supervisor_alive() override { return started_.alive(); }
  std::string lock_reason() override { return read_lock_reason(dir_, args_.id); }
  Clock::time_point now() override { return Clock::now(); }
  void pause() override { std::this_thread::sleep_for(10ms); }

 private:
  std::string dir_;
  RunArgs args_;
  WindowSize size_;
  Socket socket_;
  LockFile lock_;
  ProcessPin started_;
};

class PosixBackEnd : public CommandBackEnd {
 public:
  CommandResult<std::string> session_dir(const std::optional<std::string>& option) override {
    return ensure_session_dir(option);
  }
  std::unique_ptr<RunSteps> run_steps(const std::string& dir, const RunArgs& args) override {
    return std::make_unique<PosixRunSteps>(dir, args);
  }
  CommandResult<SessionListing> list(const std::optional<std::string>& option) override { return list_sessions(option); }
  CommandResult<StopOutcome> stop(const std::optional<std::string>& option, const std::string& id,
                                  std::chrono::milliseconds grace) override {
    return stop_session(option, id, grace);
  }
  CommandStatus write_output(const std::string& text) override {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return output_error(n < 0 ? errno_error(errno) : IoError{IoKind::WriteZero, "failed to write whole buffer"});
      done += size_t(n);
    }
    return Done{};
  }
  CommandResult<uint32_t> host(const std::optional<std::string>& option, const HostArgs& args) override {
    return run_host(option, args);
  }
  uint32_t hook(const std::optional<std::string>& option, const HookArgs& args) override {
    return run_hook_command(option, args);
  }
};

}  // namespace

CommandResult<uint32_t> run_command(const Cli& cli) {
  PosixBackEnd back_end;
  return dispatch_command(cli, back_end);
}

int program_main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return program_entry(std::vector<std::string>(argv, argv + argc), run_command, [](int stream, const std::string& text) {
    (void)!write(stream == 1 ? STDOUT_FILENO : STDERR_FILENO, text.data(), text.size());
  });
}

}  // namespace brume::session
