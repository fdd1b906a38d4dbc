// The flows both back ends share, over a scripted back end and a clock of the test's own: the passes
// of `run`, the program entry, the output of `list` and `stop` and the recorded reason of a lock file.
#include <gtest/gtest.h>

#include <deque>

#include "brume/session/command_flow.h"
#include "brume/session/session_id.h"

namespace brume::session {
namespace {

// Answers each step from a script and records the calls; every pause moves the clock on 10 ms.
struct ScriptedRun : RunSteps {
  std::deque<CommandResult<bool>> connects;  // when empty: nobody listens
  std::deque<CommandResult<bool>> locks;     // when empty: taken
  std::deque<bool> alive;                    // when empty: alive
  CommandStatus start = Done{};
  std::string reason;
  std::string calls;
  Clock::time_point clock{};
  bool locked = false;

  CommandResult<bool> connect() override {
    calls += "c";
    if (connects.empty()) return false;
    auto r = connects.front();
    connects.pop_front();
    return r;
  }
  CommandResult<uint32_t> attach() override {
    calls += "a";
    return uint32_t(7);
  }
  CommandResult<bool> lock() override {
    calls += "l";
    locked = true;
    if (locks.empty()) return true;
    auto r = locks.front();
    locks.pop_front();
    return r;
  }
  void unlock() override {
    calls += "u";
    locked = false;
  }
  CommandStatus start_supervisor() override {
    calls += locked ? "s" : "S!";  // the start must happen under the lock
    return start;
  }
  bool supervisor_alive() override {
    if (alive.empty()) return true;
    bool a = alive.front();
    alive.pop_front();
    return a;
  }
  std::string lock_reason() override {
    calls += locked ? "R!" : "r";  // read once the lock is free: a held Windows range refuses reads
    return reason;
  }
  Clock::time_point now() override { return clock; }
  void pause() override { clock += std::chrono::milliseconds(10); }
};

std::string message_of(const CommandResult<uint32_t>& r) {
  return r ? "exit " + std::to_string(r.value()) : r.error().message + " (" + r.error().code + ")";
}

TEST(RunPasses, AttachesStartsOnceOrWaitsForTheLockHolder) {
  {
    ScriptedRun live;
    live.connects = {true};
    EXPECT_EQ(message_of(run_passes(live, "abcdefghij23")), "exit 7");
    EXPECT_EQ(live.calls, "ca") << "a live session is attached without touching the lock";
  }
  {
    ScriptedRun fresh;
    fresh.connects = {false, false, true};
    EXPECT_EQ(message_of(run_passes(fresh, "abcdefghij23")), "exit 7");
    EXPECT_EQ(fresh.calls, "clsucluca") << "one start, under the lock; then the wait for its socket";
  }
  {
    ScriptedRun waiting;
    waiting.connects = {false, true};
    waiting.locks = {false};
    EXPECT_EQ(message_of(run_passes(waiting, "abcdefghij23")), "exit 7");
    EXPECT_EQ(waiting.calls, "cluca") << "a lock held elsewhere starts nothing";
  }
}

TEST(RunPasses, GivesUpAtTheDeadlineOrWhenItsSupervisorEnded) {
  ScriptedRun held;
  held.locks = std::deque<CommandResult<bool>>(2000, false);
  EXPECT_EQ(message_of(run_passes(held, "abcdefghij23")),
            "the supervisor of abcdefghij23 opened no socket within 10000 ms (supervisor_start)");
  EXPECT_EQ(held.clock, RunSteps::Clock::time_point{} + std::chrono::seconds(10));

  for (const auto& [recorded, shown] : std::vector<std::pair<std::string, std::string>>{
           {"cannot use the pseudo console (console)", "cannot use the pseudo console (console)"},
           {"", "no reason recorded"}}) {
    ScriptedRun ended;
    ended.alive = {false};
    ended.reason = recorded;
    EXPECT_EQ(message_of(run_passes(ended, "abcdefghij23")),
              "the supervisor of abcdefghij23 exited before it opened its socket: " + shown + " (supervisor_start)");
    EXPECT_EQ(ended.calls, "clsuclur");
  }
}

TEST(RunPasses, PassesTheBackEndsErrorsOnWithTheLockClosed) {
  const CommandError lock{"cannot lock /d/abcdefghij23.lock: denied", "lock", 0};
  ScriptedRun no_lock;
  no_lock.locks = {lock};
  EXPECT_EQ(message_of(run_passes(no_lock, "abcdefghij23")), "cannot lock /d/abcdefghij23.lock: denied (lock)");
  EXPECT_FALSE(no_lock.locked);

  ScriptedRun no_start;
  no_start.start = CommandError{"unsupported", "unsupported_command", 2};
  auto r = run_passes(no_start, "abcdefghij23");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class, 2);
  EXPECT_FALSE(no_start.locked);

  ScriptedRun no_socket;
  no_socket.connects = {CommandError{"cannot use /d/x.sock: busy", "socket", 0}};
  EXPECT_EQ(message_of(run_passes(no_socket, "abcdefghij23")), "cannot use /d/x.sock: busy (socket)");
  EXPECT_EQ(no_socket.calls, "c");
}

// Records what each command hands the back end; its run steps are a script of their own.
struct RecordingBackEnd : CommandBackEnd {
  std::string seen;
  std::string written;
  ScriptedRun* script = nullptr;
  CommandResult<std::string> session_dir(const std::optional<std::string>& option) override {
    seen += "dir:" + option.value_or("-") + " ";
    return std::string("/d");
  }
  std::unique_ptr<RunSteps> run_steps(const std::string& dir, const RunArgs& args) override {
    seen += "steps:" + dir + "/" + args.id + " ";
    struct Forward : RunSteps {
      ScriptedRun& s;
      explicit Forward(ScriptedRun& r) : s(r) {}
      CommandResult<bool> connect() override { return s.connect(); }
      CommandResult<uint32_t> attach() override { return s.attach(); }
      CommandResult<bool> lock() override { return s.lock(); }
      void unlock() override { s.unlock(); }
      CommandStatus start_supervisor() override { return s.start_supervisor(); }
      bool supervisor_alive() override { return s.supervisor_alive(); }
      std::string lock_reason() override { return s.lock_reason(); }
      Clock::time_point now() override { return s.now(); }
      void pause() override { s.pause(); }
    };
    return std::make_unique<Forward>(*script);
  }
  CommandResult<SessionListing> list(const std::optional<std::string>& option) override {
    seen += "list:" + option.value_or("-") + " ";
    return SessionListing{};
  }
  CommandResult<StopOutcome> stop(const std::optional<std::string>& option, const std::string& id,
                                  std::chrono::milliseconds grace) override {
    seen += "stop:" + option.value_or("-") + "/" + id + "/" + std::to_string(grace.count()) + " ";
    return StopOutcome{id, StopResult::Absent, std::nullopt};
  }
  CommandStatus write_output(const std::string& text) override {
    written += text;
    return Done{};
  }
  CommandResult<uint32_t> host(const std::optional<std::string>& option, const HostArgs&) override {
    seen += "host:" + option.value_or("-") + " ";
    return uint32_t(0);
  }
  uint32_t hook(const std::optional<std::string>& option, const HookArgs&) override {
    seen += "hook:" + option.value_or("-") + " ";
    return 0;
  }
};

CommandResult<uint32_t> dispatch(RecordingBackEnd& back_end, std::vector<std::string> args) {
  args.insert(args.begin(), "brume-session");
  auto parsed = parse_cli(args);
  EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << args[1];
  return dispatch_command(std::get<Cli>(parsed), back_end);
}

TEST(Dispatch, EveryCommandGetsTheDirectoryOptionOrTheEnvironmentsDirectory) {
  ::setenv("BRUME_SESSION_DIR", "/from-env", 1);
  ScriptedRun script;
  RecordingBackEnd back_end;
  back_end.script = &script;
  EXPECT_EQ(message_of(dispatch(back_end, {"list"})), "exit 0");
  EXPECT_EQ(message_of(dispatch(back_end, {"--session-dir", "/given", "stop", "abcdefghij23", "--grace", "5"})), "exit 0");
  EXPECT_EQ(message_of(dispatch(back_end, {"attach", "abcdefghij23"})),
            "no live session has the id abcdefghij23 (no_session)");
  EXPECT_EQ(back_end.seen, "list:/from-env stop:/given/abcdefghij23/5 dir:/from-env steps:/d/abcdefghij23 ");
  EXPECT_EQ(back_end.written, "abcdefghij23\tabsent\n");
  EXPECT_EQ(script.calls, "c") << "attach only connects";
  ::setenv("BRUME_SESSION_DIR", "", 1);
  back_end.seen.clear();
  EXPECT_EQ(message_of(dispatch(back_end, {"list"})), "exit 0");
  EXPECT_EQ(back_end.seen, "list:- ") << "an empty variable counts as unset";
  ::unsetenv("BRUME_SESSION_DIR");
}

TEST(ProgramEntry, StatusesAndTheErrorLine) {
  struct Case {
    std::vector<std::string> args;
    CommandResult<uint32_t> outcome;
    int status;
    int stream;  // 0: nothing written
    std::string text;
  };
  const Case cases[] = {
      {{"brume-session", "list"}, uint32_t(0), 0, 0, ""},
      {{"brume-session", "attach", "abcdefghij23"}, CommandError{"no live session has the id abcdefghij23", "no_session", 3}, 4, 2,
       "brume-session: no live session has the id abcdefghij23 (no_session)\n"},
      {{"brume-session", "attach", "abcdefghij23"}, uint32_t(42), 42, 0, ""},
      {{"brume-session", "stop", "abcdefghij23"}, CommandError{"x", "incompatible_protocol", 4}, 5, 2, "brume-session: x (incompatible_protocol)\n"},
      {{"brume-session"}, uint32_t(0), 2, 2, ""},
      {{"brume-session", "--help"}, uint32_t(0), 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
    int stream = 0;
    std::string text;
    const int status = program_entry(c.args, [&](const Cli&) { return c.outcome; },
                                     [&](int s, const std::string& t) { stream = s, text += t; });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(stream, c.stream);
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(CommandOutput, ListAndStopInBothForms) {
  Info info;
  info.id = "abcdefghij23";
  info.cmd = {"agent", "--x"};
  info.cwd = "C:\\w\t\"q\"";
  info.created_at_ms = 5;
  info.child_pid = -3;
  SessionListing listing{{info}, {{"zzzzzzzzzz22", "no Info within 1000 ms"}}};
  EXPECT_EQ(listing_text(listing, false),
            "abcdefghij23\t-3\tC:\\w\t\"q\"\tagent --x\nzzzzzzzzzz22\tunreadable: no Info within 1000 ms\n");
  EXPECT_EQ(listing_text(listing, true),
            R"({"sessions":[)" + info_to_json(info) + R"(],"unreadable":[{"id":"zzzzzzzzzz22","reason":"no Info within 1000 ms"}]})" "\n");
  EXPECT_EQ(listing_text(SessionListing{}, true), R"({"sessions":[],"unreadable":[]})" "\n");
  EXPECT_EQ(listing_text(SessionListing{}, false), "");
  EXPECT_EQ(stop_text(StopOutcome{"abcdefghij23", StopResult::ChildSurvived, 12}, false), "abcdefghij23\tchild_survived\tsurviving child 12\n");
  EXPECT_EQ(stop_text(StopOutcome{"abcdefghij23", StopResult::Absent, std::nullopt}, true),
            R"({"id":"abcdefghij23","result":"absent","surviving_child_pid":null})" "\n");
}

TEST(RecordedReason, TrimmedValidTextOnly) {
  EXPECT_EQ(recorded_reason(" \t cannot start (x)\r\n", true), "cannot start (x)");
  EXPECT_EQ(recorded_reason(" \n\v\f", true), "");
  EXPECT_EQ(recorded_reason("text", false), "");
}

}  // namespace
}  // namespace brume::session
