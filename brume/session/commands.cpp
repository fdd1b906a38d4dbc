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

CommandStatus write_output(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return output_error(n < 0 ? errno_error(errno) : IoError{IoKind::WriteZero, "failed to write whole buffer"});
    done += size_t(n);
  }
  return Done{};
}

CommandResult<uint32_t> run_list(const std::optional<std::string>& option, const ListArgs& args) {
  auto listing = list_sessions(option);
  if (!listing) return listing.error();
  if (auto written = write_output(listing_text(listing.value(), args.json)); !written) return written.error();
  return uint32_t(0);
}

CommandResult<uint32_t> run_stop(const std::optional<std::string>& option, const StopArgs& args) {
  auto outcome = stop_session(option, args.id, std::chrono::milliseconds(args.grace));
  if (!outcome) return outcome.error();
  if (auto written = write_output(stop_text(outcome.value(), args.json)); !written) return written.error();
  return uint32_t(0);
}

CommandResult<uint32_t> run_attach(const std::optional<std::string>& option, const AttachArgs& args) {
  auto dir = ensure_session_dir(option);
  if (!dir) return dir.error();
  auto sock = connect_session(dir.value(), args.id);
  if (!sock) return sock.error();
  if (!sock->has_value()) return CommandError{"no live session has the id " + args.id, "no_session", 3};
  return attach_client(args.id, std::move(**sock));
}

// `run` over the POSIX session sockets, lock and detached start.
class PosixRunSteps : public RunSteps {
 public:
  PosixRunSteps(std::string dir, const RunArgs& args) : dir_(std::move(dir)), args_(args), size_(measure_window_size()) {}
  CommandResult<bool> connect() override {
    auto sock = connect_session(dir_, args_.id);
    if (!sock) return sock.error();
    if (!sock->has_value()) return false;
    socket_ = std::move(**sock);
    return true;
  }
  CommandResult<uint32_t> attach() override { return attach_client(args_.id, std::move(socket_)); }
  CommandResult<bool> lock() override {
    auto lock = open_session_lock(dir_, args_.id);
    if (!lock) return lock.error();
    lock_ = std::move(lock.value());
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
  const RunArgs& args_;
  WindowSize size_;
  Socket socket_;
  LockFile lock_;
  ProcessPin started_;
};

CommandResult<uint32_t> run_run(const std::optional<std::string>& option, const RunArgs& args) {
  auto dir = ensure_session_dir(option);
  if (!dir) return dir.error();
  PosixRunSteps steps(dir.value(), args);
  return run_passes(steps, args.id);
}

}  // namespace

CommandResult<uint32_t> run_command(const Cli& cli) {
  const auto& option = cli.session_dir;
  if (auto* run = std::get_if<RunArgs>(&cli.command)) return run_run(option, *run);
  if (auto* attach = std::get_if<AttachArgs>(&cli.command)) return run_attach(option, *attach);
  if (auto* list = std::get_if<ListArgs>(&cli.command)) return run_list(option, *list);
  if (auto* stop = std::get_if<StopArgs>(&cli.command)) return run_stop(option, *stop);
  if (auto* hook = std::get_if<HookArgs>(&cli.command)) return run_hook_command(session_dir_option(option), *hook);
  return run_host(option, std::get<HostArgs>(cli.command));
}

int program_main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return program_entry(std::vector<std::string>(argv, argv + argc), run_command, [](int stream, const std::string& text) {
    (void)!write(stream == 1 ? STDOUT_FILENO : STDERR_FILENO, text.data(), text.size());
  });
}

}  // namespace brume::session
