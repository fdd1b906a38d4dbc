// The supervisor's start-up and path check over scripted session files and a scripted agent start:
// which steps run, what each failure undoes, and what a start that fails leaves in the lock file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "brume/session/host_files.h"
#include "brume/session/platform/agent_process.h"
#include "harness.h"

namespace brume::session {
namespace {

using namespace testing;

// The identity the tests treat as the session's own socket file; a different one at that path
// means that the file was replaced.
const FileIdentity kPublished{1, 10};
const FileIdentity kLock{1, 20};
IoError failed(const std::string& text) { return IoError{IoKind::Other, text}; }

// Both calls fail at once, so whatever accepts on this listener gets no client and does not block.
class QuietListener final : public HostListener {
 public:
  IoResult<bool> wait_for_client(std::chrono::milliseconds) override { return failed("closed"); }
  IoResult<std::shared_ptr<HostConnection>> accept() override { return failed("closed"); }
};

// Answers as scripted and notes every call.
class ScriptedFiles final : public SessionFiles {
 public:
  bool directory_ok = true;
  // Equal by default, which means the lock file is still the one held. An empty value makes that
  // look fail.
  std::optional<FileIdentity> held = kLock, at_lock_path = kLock;
  bool retake_ok = true;
  std::deque<std::optional<FileIdentity>> socket_answers;  // one per look at the socket path
  bool bind_ok = true, move_ok = true;
  struct Notes {
    std::vector<std::string> calls;
    std::string recorded;
  };
  // Must be declared before calls, which refers into it. A copy or move of the files shares the
  // notes and keeps calls bound to the same list, which is what lets ScriptedHost take the files
  // by value.
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();  // kept by a test beyond the files' end
  std::vector<std::string>& calls = notes->calls;

  IoStatus make_directory_private() override { return step("directory", directory_ok); }
  IoResult<FileIdentity> held_lock_identity() override { return identity("held lock", held); }
  IoResult<FileIdentity> lock_path_identity() override { return identity("lock path", at_lock_path); }
  bool retake_lock() override {
    calls.push_back("retake lock");
    return retake_ok;
  }
  // Uses up one scripted answer per look; with none left the look fails, as for a missing file.
  IoResult<FileIdentity> socket_path_identity() override {
    std::optional<FileIdentity> next;
    if (!socket_answers.empty()) {
      next = socket_answers.front();
      socket_answers.pop_front();
    }
    return identity("socket path", next);
  }
  IoResult<std::shared_ptr<HostListener>> bind_listener() override {
    calls.push_back("bind");
    if (!bind_ok) return failed("the bind name is taken");
    return std::shared_ptr<HostListener>(std::make_shared<QuietListener>());
  }
  IoStatus move_bind_to_socket() override { return step("move", move_ok); }
  void remove_bind_file() override { calls.push_back("remove bind"); }
  void remove_socket_file() override { calls.push_back("remove socket"); }
  // Kept apart from calls, so a test of the call list does not see it.
  void record_start_failure(const std::string& text) override { notes->recorded = text; }
  void close_lock() override { calls.push_back("close lock"); }

 private:
  // Notes the step before its outcome, so a failing step is in the list too. The error is built
  // from the name, as in "move failed", which the start-up tests find again in their messages.
  IoStatus step(const char* name, bool ok) {
    calls.push_back(name);
    if (!ok) return failed(std::string(name) + " failed");
    return Done{};
  }
  IoResult<FileIdentity> identity(const char* name, const std::optional<FileIdentity>& answer) {
    calls.push_back(name);
    if (!answer) return failed(std::string(name) + " unreadable");
    return *answer;
  }
};

// Compares the whole call list for each finding, so a superfluous step or a wrong order fails as
// surely as a missing one.
TEST(PathRepair, EachFindingRunsOnlyTheStepsItNeeds) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(ScriptedFiles&)> script;
    Calls calls;
    // Whether the repair gives back a new listener and puts the new file's identity in place of
    // the old one.
    bool republished;
  };
  const FileIdentity replaced{2, 99};
  const FileIdentity fresh{3, 30};
  const Calls lock_looks = {"directory", "held lock", "lock path"};
  // Takes the head by value, so lock_looks stays as it is for the next case.
  auto then = [](Calls head, const Calls& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"all in place", [&](ScriptedFiles& f) { f.socket_answers = {kPublished}; },
       then(lock_looks, {"socket path"}), false},
      {"the directory cannot be made private", [](ScriptedFiles& f) { f.directory_ok = false; }, {"directory"}, false},
      {"another process locked a new lock file",
       [&](ScriptedFiles& f) {
         // Differs from the held {1, 20}, so the lock has to be retaken. When that is refused the
         // repair ends before looking at the socket path, which now belongs to the other process.
         f.at_lock_path = FileIdentity{1, 21};
         f.retake_ok = false;
       },
       then(lock_looks, {"retake lock"}), false},
      {"the lock file is gone and is taken again, the socket file replaced",
       [&](ScriptedFiles& f) {
         // The held lock still reads but its path does not, which counts as a mismatch and leads
         // to a retake.
         f.at_lock_path.reset();
         // The first look finds a foreign file and starts the bind and move; the second, after the
         // move, reads the identity to remember.
         f.socket_answers = {replaced, fresh};
       },
       then(lock_looks, {"retake lock", "socket path", "bind", "move", "socket path"}), true},
      {"neither lock identity reads: on to the socket",
       [&](ScriptedFiles& f) {
         // With both looks failing there is nothing to tell the two apart by, so no retake is
         // tried and the socket check still runs.
         f.held.reset();
         f.at_lock_path.reset();
         f.socket_answers = {std::nullopt, fresh};
       },
       then(lock_looks, {"socket path", "bind", "move", "socket path"}), true},
      {"the bind fails", [&](ScriptedFiles& f) {
         // An unreadable socket path is handled like a replaced file. Since the bind itself fails,
         // there is no bind name to remove.
         f.socket_answers = {std::nullopt};
         f.bind_ok = false;
       },
       then(lock_looks, {"socket path", "bind"}), false},
      {"the move fails: the bind name goes", [&](ScriptedFiles& f) {
         // The bind has already made a file, so it must be removed again; the socket path is not
         // looked at a second time.
         f.socket_answers = {std::nullopt};
         f.move_ok = false;
       },
       then(lock_looks, {"socket path", "bind", "move", "remove bind"}), false},
  };
  for (const Case& c : cases) {
    ScriptedFiles files;
    c.script(files);
    FileIdentity identity = kPublished;
    auto listener = repair_session_paths(files, identity);
    EXPECT_EQ(files.calls, c.calls) << c.name;
    EXPECT_EQ(listener != nullptr, c.republished) << c.name;
    // A repair that fails leaves the identity as it was, so a later check still compares with the
    // file last published.
    EXPECT_EQ(identity, c.republished ? fresh : kPublished) << c.name;
  }
}

TEST(PathRepair, TheEndRemovesOnlyTheSocketFilePublishedLast) {
  // The same identity is removed; another file at the path, here {1, 11} against {1, 10}, or one
  // that cannot be read is left alone, since it may belong to someone else.
  for (auto [at_path, removed] : std::vector<std::pair<std::optional<FileIdentity>, bool>>{
           {kPublished, true}, {FileIdentity{1, 11}, false}, {std::nullopt, false}}) {
    ScriptedFiles files;
    files.socket_answers = {at_path};
    remove_published_socket(files, kPublished);
    EXPECT_EQ(std::count(files.calls.begin(), files.calls.end(), "remove socket"), removed ? 1 : 0);
  }
}

// An agent start as scripted; the agent's console is a pair of real pipes.
class ScriptedLauncher final : public AgentLauncher {
 public:
  // What the launcher shares with the function that waits for the agent's end; mutex guards ended,
  // and gone announces its change.
  struct Agent {
    std::mutex mutex;
    std::condition_variable gone;
    bool ended = false;
    int input = -1, output = -1;  // the agent's ends
  };
  std::optional<CommandError> start_error;
  bool threads_ok = true;
  std::vector<std::string> calls;
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();  // the exit thread may outlive the test

  // Ends the scripted agent: a thread waiting for its exit wakes up, and closing the agent's pipe
  // ends lets a reader of the output see the end of the file.
  ~ScriptedLauncher() override {
    {
      // The flag is set under the mutex, so a waiter cannot test it and then miss the wake-up.
      std::lock_guard guard(agent->mutex);
      agent->ended = true;
    }
    agent->gone.notify_all();
    if (agent->input >= 0) close(agent->input);
    if (agent->output >= 0) close(agent->output);
  }
  CommandResult<StartedConsole> start(const HostArgs&, ConsoleDimensions size) override {
    calls.push_back("start " + std::to_string(size.cols) + "x" + std::to_string(size.rows));
    // Returns before any pipe is made, but after the call was noted, so the failed start still
    // shows its size.
    if (start_error) return *start_error;
    // One launcher serves several starts in EachFailureUndoesWhatWasBuilt, so the ends of the
    // former start are closed first.
    if (agent->input >= 0) close(agent->input);
    if (agent->output >= 0) close(agent->output);
    int input[2], output[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    // The agent reads from input[0] and writes to output[1]; the opposite ends, input[1] and
    // output[0], go to the host.
    agent->input = input[0];
    agent->output = output[1];
    // The waiting function captures this pointer instead of the launcher, so it stays valid after
    // the launcher is destroyed.
    auto shared = agent;
    return StartedConsole{descriptor_console_end(input[1]), descriptor_console_end(output[0]),
                          [shared]() -> std::optional<uint32_t> {
                            std::unique_lock lock(shared->mutex);
                            // The predicate guards against spurious wake-ups and returns at once
                            // if the agent has already ended.
                            shared->gone.wait(lock, [&] { return shared->ended; });
                            return 0;
                          },
                          4321, "/work/here"};
  }
  bool start_platform_threads(const std::shared_ptr<HostEventQueue>&) override {
    calls.push_back("platform threads");
    return threads_ok;
  }
  void abandon() override { calls.push_back("abandon"); }
};

// A back end whose console and agent operations do nothing; the file handling comes from the base
// class over ScriptedFiles.
class ScriptedHost final : public FileBackedHostOver<ScriptedFiles> {
 public:
  ScriptedHost() : FileBackedHostOver(ScriptedFiles{}) {}
  void close_console() override {}
  void terminate_agent() override {}
  void redraw_console() override {}
  void release_agent() override {}

 protected:
  void resize_console_now(uint16_t, uint16_t) override {}
};

struct StartUp : ::testing::Test {
  ManualClock clock;
  // Owned by host, so it is valid only while that object lives; SetUp renews both together.
  ScriptedHost* back_end = nullptr;
  std::unique_ptr<SessionHost> host;
  ScriptedLauncher launcher;
  HostArgs args;

  // The library is expected next to the program under test, so the path is made by replacing the
  // program's file name.
  static void SetUpTestSuite() {
    std::string bin = program();
    setenv("BRUME_LIBGHOSTTY_VT", (bin.substr(0, bin.rfind('/')) + "/libghostty-vt.so").c_str(), 1);
  }
  void SetUp() override {
    auto scripted = std::make_unique<ScriptedHost>();
    // Taken before the move in the next line, which leaves scripted empty.
    back_end = scripted.get();
    host = std::make_unique<SessionHost>(clock, std::move(scripted));
    args.id = "startupabcde";
    args.cols = 0;
    args.rows = 50;
    args.command = {"agent", "--flag", "bad\xFF"};
    args.owner = "ide";
  }
  ScriptedFiles& files() { return back_end->directory; }
  // Runs the start with the fixture's parts. The callback function always fails, as no test here
  // delivers a hook.
  CommandStatus start() {
    return start_session(*host, files(), back_end->socket_identity, launcher, args,
                         [](const HookTarget&, const Bytes&, const ExtraHeaders&, Clock::time_point) -> IoResult<HttpAnswer> {
                           return failed("no callback server here");
                         });
  }
};

TEST_F(StartUp, ASessionThatStartsIsPublishedWithItsInfo) {
  // Answers the one look that follows the move; without it the new socket file's identity could
  // not be read.
  files().socket_answers = {kPublished};
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(launcher.calls, (std::vector<std::string>{"start 80x24", "platform threads"}));  // a 0 side gives 80 by 24
  // The bind comes before the agent's start and the move after it, so clients find the socket only
  // once there is an agent behind it.
  EXPECT_EQ(files().calls, (std::vector<std::string>{"bind", "move", "socket path"}));
  EXPECT_EQ(back_end->socket_identity, kPublished);
  const Info& info = host->info;
  EXPECT_EQ(info.id, "startupabcde");
  // The byte 0xFF is not valid UTF-8 and appears as the replacement character, three bytes long.
  EXPECT_EQ(info.cmd, (std::vector<std::string>{"agent", "--flag", "bad\xEF\xBF\xBD"}));
  EXPECT_EQ(info.cwd, "/work/here");
  EXPECT_EQ(info.child_pid, 4321);
  EXPECT_EQ(info.owner, "ide");
  EXPECT_TRUE(info.hooks);
  EXPECT_GT(info.created_at_ms, 0u);
  EXPECT_TRUE(host->acceptor_stop && !host->acceptor_stop->load());
  // No stop of the session runs in this test, so it raises the flag itself.
  host->acceptor_stop->store(true);
}

TEST_F(StartUp, EachFailureUndoesWhatWasBuilt) {
  struct Case {
    const char* name;
    std::function<void(StartUp&)> script;
    std::string message, code;
    std::vector<std::string> file_calls, launcher_calls;
  };
  // The undo grows with the progress made: a failed bind leaves nothing to undo, a failed agent
  // start removes the bind name, and from then on the running agent is abandoned as well.
  const Case cases[] = {
      {"the bind fails", [](StartUp& t) { t.files().bind_ok = false; },
       "cannot open the socket of the session: the bind name is taken", "socket", {"bind"}, {}},
      {"the agent does not start",
       [](StartUp& t) { t.launcher.start_error = agent_start_error(t.args.command, "no such file"); },
       "cannot start `agent --flag bad\xEF\xBF\xBD`: no such file", "agent_start", {"bind", "remove bind"}, {"start 80x24"}},
      {"a thread does not start", [](StartUp& t) { t.launcher.threads_ok = false; },
       "cannot open the socket of the session: a thread cannot be started", "socket", {"bind", "remove bind"},
       {"start 80x24", "platform threads", "abandon"}},
      {"the socket is not published", [](StartUp& t) { t.files().move_ok = false; },
       "cannot open the socket of the session: move failed", "socket", {"bind", "move", "remove bind"},
       {"start 80x24", "platform threads", "abandon"}},
  };
  for (const Case& c : cases) {
    // SetUp replaces the host, its files and args, but the launcher is a member that outlives the
    // case, so its notes and settings are reset by hand below.
    TearDown();
    SetUp();
    launcher.calls.clear();
    launcher.start_error.reset();
    launcher.threads_ok = true;
    c.script(*this);
    auto started = start();
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error().message, c.message) << c.name;
    EXPECT_EQ(started.error().code, c.code) << c.name;
    EXPECT_EQ(files().calls, c.file_calls) << c.name;
    EXPECT_EQ(launcher.calls, c.launcher_calls) << c.name;
    // The flag may be absent when the start failed before there was a listener; if it exists, it
    // must be raised.
    if (host->acceptor_stop) {  // the listener goes away
      EXPECT_TRUE(host->acceptor_stop->load()) << c.name;
    }
  }
}

TEST_F(StartUp, AFailedStartIsRecordedInTheLockFileWhichIsThenReleased) {
  // The files go with the host, which is moved into serve_session, so the test keeps its own share
  // of the notes.
  auto notes = files().notes;
  // The lock's outcome is passed in as an error, so the session ends before any start: no bind and
  // no agent, only the record and the release of the lock.
  auto served = serve_session(std::move(host), *back_end, launcher, args,
                              start_error("cannot clear the session lock: Permission denied", "lock"), nullptr);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().code, "lock");
  // The text is the message followed by the code in brackets.
  EXPECT_EQ(notes->recorded, "cannot clear the session lock: Permission denied (lock)");
  EXPECT_EQ(notes->calls, (std::vector<std::string>{"close lock"}));
  EXPECT_TRUE(launcher.calls.empty());
}

TEST(SessionLock, AFailedTryIsTheSupervisorsLockError) {
  // The error of the try is kept at the end of the message, so the cause stays visible to the
  // user.
  auto taken = wait_for_session_lock([]() -> IoResult<bool> { return failed("Bad file descriptor"); });
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message, "the supervisor has no session lock: Bad file descriptor");
  EXPECT_EQ(taken.error().code, "lock");
  // Unlike the failed try above, this outcome counts as a success with status 0.
  auto unserved = without_lock(true);
  ASSERT_TRUE(unserved.ok());
  EXPECT_EQ(unserved.value(), 0u);
}

}  // namespace
}  // namespace brume::session
