#include "brume/session/command_flow.h"

#include <nlohmann/json.hpp>

#include "brume/session/session_id.h"

namespace brume::session {
namespace {

std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> supervisor_arguments(const std::string& executable, const std::string& dir,
                                              const RunArgs& args, WindowSize size) {
  std::vector<std::string> out{executable, "--session-dir", dir, "host", "--id", args.id,
                               "--cols", std::to_string(size.cols), "--rows", std::to_string(size.rows)};
  if (args.owner) {
    out.push_back("--owner");
    out.push_back(*args.owner);
  }
  if (args.launch_session) {
    out.push_back("--launch-session");
    out.push_back(*args.launch_session);
  }
  out.push_back("--");
  out.insert(out.end(), args.command.begin(), args.command.end());
  return out;
}

const char* stop_result_word(StopResult result) {
  switch (result) {
    case StopResult::Stopped: return "stopped";
    case StopResult::Absent: return "absent";
    case StopResult::ChildSurvived: return "child_survived";
  }
  return "";
}

std::string listing_text(const SessionListing& listing, bool json) {
  std::string out;
  if (json) {
    out = "{\"sessions\":[";
    for (size_t i = 0; i < listing.sessions.size(); ++i) out += (i ? "," : "") + info_to_json(listing.sessions[i]);
    out += "],\"unreadable\":[";
    for (size_t i = 0; i < listing.unreadable.size(); ++i) {
      const auto& u = listing.unreadable[i];
      out += std::string(i ? "," : "") + "{\"id\":" + json_text(u.id) + ",\"reason\":" + json_text(u.reason) + "}";
    }
    return out + "]}\n";
  }
  for (const auto& info : listing.sessions) {
    std::string cmd;
    for (const auto& item : info.cmd) cmd += (cmd.empty() ? "" : " ") + item;
    out += info.id + "\t" + (info.child_pid ? std::to_string(*info.child_pid) : "-") + "\t" + info.cwd + "\t" + cmd + "\n";
  }
  for (const auto& u : listing.unreadable) out += u.id + "\tunreadable: " + u.reason + "\n";
  return out;
}

std::string stop_text(const StopOutcome& outcome, bool json) {
  const char* word = stop_result_word(outcome.result);
  if (json) {
    return "{\"id\":" + json_text(outcome.id) + ",\"result\":\"" + word + "\",\"surviving_child_pid\":" +
           (outcome.surviving_child_pid ? std::to_string(*outcome.surviving_child_pid) : "null") + "}\n";
  }
  std::string out = outcome.id + "\t" + word;
  if (outcome.surviving_child_pid) out += "\tsurviving child " + std::to_string(*outcome.surviving_child_pid);
  return out + "\n";
}

CommandError output_error(const IoError& error) { return {"cannot write the output: " + error.text, "output", 0}; }

CommandResult<uint32_t> run_passes(RunSteps& steps, const std::string& id) {
  const auto deadline = steps.now() + std::chrono::seconds(10);
  bool started = false;
  for (;;) {
    auto connected = steps.connect();
    if (!connected) return connected.error();
    if (connected.value()) return steps.attach();
    auto taken = steps.lock();
    if (!taken) {
      steps.unlock();
      return taken.error();
    }
    if (taken.value() && started && !steps.supervisor_alive()) {
      steps.unlock();
      const std::string reason = steps.lock_reason();
      return CommandError{"the supervisor of " + id + " exited before it opened its socket: " +
                              (reason.empty() ? "no reason recorded" : reason),
                          "supervisor_start", 0};
    }
    if (taken.value() && !started) {
      auto spawned = steps.start_supervisor();
      if (!spawned) {
        steps.unlock();
        return spawned.error();
      }
      started = true;
    }
    steps.unlock();
    if (steps.now() >= deadline)
      return CommandError{"the supervisor of " + id + " opened no socket within 10000 ms", "supervisor_start", 0};
    steps.pause();
  }
}

namespace {

CommandResult<uint32_t> list_flow(CommandBackEnd& back_end, const std::optional<std::string>& option, const ListArgs& args) {
  auto listing = back_end.list(option);
  if (!listing) return listing.error();
  if (auto written = back_end.write_output(listing_text(listing.value(), args.json)); !written) return written.error();
  return uint32_t(0);
}

CommandResult<uint32_t> stop_flow(CommandBackEnd& back_end, const std::optional<std::string>& option, const StopArgs& args) {
  auto outcome = back_end.stop(option, args.id, std::chrono::milliseconds(args.grace));
  if (!outcome) return outcome.error();
  if (auto written = back_end.write_output(stop_text(outcome.value(), args.json)); !written) return written.error();
  return uint32_t(0);
}

CommandResult<uint32_t> attach_flow(CommandBackEnd& back_end, const std::optional<std::string>& option, const AttachArgs& args) {
  auto dir = back_end.session_dir(option);
  if (!dir) return dir.error();
  RunArgs run;
  run.id = args.id;
  auto steps = back_end.run_steps(dir.value(), run);
  auto connected = steps->connect();
  if (!connected) return connected.error();
  if (!connected.value()) return CommandError{"no live session has the id " + args.id, "no_session", 3};
  return steps->attach();
}

CommandResult<uint32_t> run_flow(CommandBackEnd& back_end, const std::optional<std::string>& option, const RunArgs& args) {
  auto dir = back_end.session_dir(option);
  if (!dir) return dir.error();
  auto steps = back_end.run_steps(dir.value(), args);
  return run_passes(*steps, args.id);
}

}  // namespace

CommandResult<uint32_t> dispatch_command(const Cli& cli, CommandBackEnd& back_end) {
  const auto option = session_dir_option(cli.session_dir);
  if (auto* run = std::get_if<RunArgs>(&cli.command)) return run_flow(back_end, option, *run);
  if (auto* attach = std::get_if<AttachArgs>(&cli.command)) return attach_flow(back_end, option, *attach);
  if (auto* list = std::get_if<ListArgs>(&cli.command)) return list_flow(back_end, option, *list);
  if (auto* stop = std::get_if<StopArgs>(&cli.command)) return stop_flow(back_end, option, *stop);
  if (auto* hook = std::get_if<HookArgs>(&cli.command)) return back_end.hook(option, *hook);
  return back_end.host(option, std::get<HostArgs>(cli.command));
}

int program_entry(const std::vector<std::string>& args, const std::function<CommandResult<uint32_t>(const Cli&)>& dispatch,
                  const std::function<void(int stream, const std::string& text)>& write) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write(exit->status == 0 ? 1 : 2, exit->text);
    return exit->status;
  }
  auto outcome = dispatch(std::get<Cli>(parsed));
  if (outcome) return int(outcome.value());
  write(2, "brume-session: " + outcome.error().message + " (" + outcome.error().code + ")\n");
  return outcome.error().error_class + 1;
}

}  // namespace brume::session
