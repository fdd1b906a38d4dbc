#include "brume/session/commands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "brume/session/client.h"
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
    if (n <= 0) {
      IoError error = n < 0 ? errno_error(errno) : IoError{IoKind::WriteZero, "failed to write whole buffer"};
      return CommandError{"cannot write the output: " + error.text, "output", 0};
    }
    done += size_t(n);
  }
  return Done{};
}

std::string json_text(const std::string& text) { return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

CommandResult<uint32_t> run_list(const std::optional<std::string>& option, const ListArgs& args) {
  auto listing = list_sessions(option);
  if (!listing) return listing.error();
  std::string out;
  if (args.json) {
    out = "{\"sessions\":[";
    for (size_t i = 0; i < listing->sessions.size(); ++i) out += (i ? "," : "") + info_to_json(listing->sessions[i]);
    out += "],\"unreadable\":[";
    for (size_t i = 0; i < listing->unreadable.size(); ++i) {
      const auto& u = listing->unreadable[i];
      out += std::string(i ? "," : "") + "{\"id\":" + json_text(u.id) + ",\"reason\":" + json_text(u.reason) + "}";
    }
    out += "]}\n";
  } else {
    for (const auto& info : listing->sessions) {
      std::string cmd;
      for (const auto& item : info.cmd) cmd += (cmd.empty() ? "" : " ") + item;
      out += info.id + "\t" + (info.child_pid ? std::to_string(*info.child_pid) : "-") + "\t" + info.cwd + "\t" + cmd + "\n";
    }
    for (const auto& u : listing->unreadable) out += u.id + "\tunreadable: " + u.reason + "\n";
  }
  if (auto written = write_output(out); !written) return written.error();
  return uint32_t(0);
}

CommandResult<uint32_t> run_stop(const std::optional<std::string>& option, const StopArgs& args) {
  auto outcome = stop_session(option, args.id, std::chrono::milliseconds(args.grace));
  if (!outcome) return outcome.error();
  std::string out;
  const char* word = stop_result_word(outcome->result);
  if (args.json) {
    out = "{\"id\":" + json_text(outcome->id) + ",\"result\":\"" + word + "\",\"surviving_child_pid\":" +
          (outcome->surviving_child_pid ? std::to_string(*outcome->surviving_child_pid) : "null") + "}\n";
  } else {
    out = outcome->id + "\t" + word;
    if (outcome->surviving_child_pid) out += "\tsurviving child " + std::to_string(*outcome->surviving_child_pid);
    out += "\n";
  }
  if (auto written = write_output(out); !written) return written.error();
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

CommandResult<uint32_t> run_run(const std::optional<std::string>& option, const RunArgs& args) {
  auto dir = ensure_session_dir(option);
  if (!dir) return dir.error();
  WindowSize size = measure_window_size();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<ProcessPin> started;
  for (;;) {
    auto sock = connect_session(dir.value(), args.id);
    if (!sock) return sock.error();
    if (sock->has_value()) return attach_client(args.id, std::move(**sock));
    auto lock = open_session_lock(dir.value(), args.id);
    if (!lock) return lock.error();
    auto attempt = try_lock_file(lock.value());
    if (!attempt) return lock_error(dir.value(), args.id, attempt.error());
    if (attempt.value() == LockAttempt::Taken) {
      if (started) {
        if (!started->alive()) {
          std::string reason = read_lock_reason(dir.value(), args.id);
          return CommandError{"the supervisor of " + args.id + " exited before it opened its socket: " +
                                  (reason.empty() ? "no reason recorded" : reason),
                              "supervisor_start", 0};
        }
      } else {
        auto spawned = spawn_detached_supervisor(dir.value(), args, size, lock.value());
        if (!spawned) return spawned.error();
        started = std::move(spawned.value());
      }
    }
    lock->close();
    if (std::chrono::steady_clock::now() >= deadline)
      return CommandError{"the supervisor of " + args.id + " opened no socket within 10000 ms", "supervisor_start", 0};
    std::this_thread::sleep_for(10ms);
  }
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
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    (void)!write(exit->status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit->text.data(), exit->text.size());
    return exit->status;
  }
  auto outcome = run_command(std::get<Cli>(parsed));
  if (outcome) return int(outcome.value());
  std::string line = "brume-session: " + outcome.error().message + " (" + outcome.error().code + ")\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return outcome.error().error_class + 1;
}

}  // namespace brume::session
