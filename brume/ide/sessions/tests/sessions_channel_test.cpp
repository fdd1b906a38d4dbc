// The sessions channel through the built library as the IDE calls it, following supervisor
// stand-ins and the real brume-session in a session directory of the test's own.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "brume/ide/json/reader.h"
#include "brume/ide/sessions/tests/supervisor_standin.h"
#include "brume/ide/tests/ide_connection.h"
#include "brume/ide/tests/ide_library.h"

namespace fs = std::filesystem;
using brume::json::Value;

namespace brume::sessions::testing {
namespace {

const std::string kId = "abcdefghij23";

struct Ide : IdeConnection {
  // The next change of the channel whose type is `type` (and key `key` when given).
  Value change(const std::string& type, const std::string& key = "") {
    // A message may lack `method`, `type` or `key`, for which find() gives null, so each is tested
    // before it is read.
    Value m = await([&](const Value& m) {
      if (!m.find("method") || m.find("method")->as_string() != "action") return false;
      const Value* a = m.find("params")->find("action");
      return a && a->find("type") && a->find("type")->as_string() == type &&
             (key.empty() || (a->find("key") && a->find("key")->as_string() == key));
    });
    return *m.find("params")->find("action");
  }
  // The next change of the channel for `key`, whatever its type.
  Value next_of(const std::string& key) {
    // Without a filter on the type, an unexpected change of the key comes back to the caller and
    // fails its check, where change() would pass over it. Tests of an exact sequence need this
    // one.
    Value m = await([&](const Value& m) {
      if (!m.find("method") || m.find("method")->as_string() != "action") return false;
      const Value* a = m.find("params")->find("action");
      return a && a->find("key") && a->find("key")->as_string() == key;
    });
    return *m.find("params")->find("action");
  }
};

// A socket file that nobody listens on (a connect is refused).
void stale_socket(const std::string& path) {
  // The socket is bound but never listens, and closing it leaves the file, which only an unlink
  // removes.
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

struct SessionsChannel : ::testing::Test {
  std::string dir;
  Ide ide_side;
  std::string uri;

  void SetUp() override {
    char templ[] = "/tmp/brume-ide-sessions-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  Value open(const std::string& session_dir) {
    Value r = ide_side.call("x-brume-ide/sessionsOpen", "bmhp-root://", R"("sessionDir":)" + json::quoted(session_dir));
    // A second open replaces the URI, so later calls go to the new channel; a reply without a
    // channel leaves the old one in place.
    if (const Value* ch = r.find("channel")) uri = ch->as_string();
    return r;
  }
};

TEST_F(SessionsChannel, FollowsASupervisorFromItsInfoToItsEnd) {
  StandIn standin{dir, kId, frame(2, info_json(kId, "null"))};
  const pid_t supervisor = standin.fork_serving(3);
  Value opened = open(dir);
  ASSERT_EQ(uri.rfind("x-brume-ide:/sessions/", 0), 0u) << json::write(opened);
  // The reply still shows an empty state in `scanning`: what the listing finds arrives afterwards
  // as changes.
  EXPECT_EQ(json::write(*opened.find("snapshot")->find("state")),
            R"({"dir":)" + json::quoted(dir) + R"(,"sessions":{},"status":"scanning","unreadable":{}})");
  EXPECT_EQ(json::write(ide_side.change("x-brume-ide/sessionUnreadableSet", kId)),
            R"({"key":"abcdefghij23","type":"x-brume-ide/sessionUnreadableSet","value":{"reason":"probing"}})");
  Value set = ide_side.change("x-brume-ide/sessionSet", kId);
  EXPECT_EQ(json::write(*set.find("value")), info_json(kId, "null").empty() ? "" : json::write(json::parse(info_json(kId, "null"))));
  ide_side.change("x-brume-ide/sessionUnreadableRemoved", kId);
  EXPECT_EQ(ide_side.change("x-brume-ide/sessionsStatusChanged").find("status")->as_string(), "watching");
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/sessionsRescan", uri, "")), "{}");

  // The supervisor dies: its connection closes, and its stale socket file answers nobody.
  ::kill(supervisor, SIGKILL);
  ::waitpid(supervisor, nullptr, 0);
  ide_side.change("x-brume-ide/sessionRemoved", kId);
}

TEST_F(SessionsChannel, AnAgentThatEndsLeavesTheSessionWithoutAChild) {
  const pid_t agent = ::fork();
  if (agent == 0) {
    ::pause();
    ::_exit(0);
  }
  StandIn standin{dir, kId, frame(2, info_json(kId, std::to_string(agent)))};
  const pid_t supervisor = standin.fork_serving(2);
  open(dir);
  Value set = ide_side.change("x-brume-ide/sessionSet", kId);
  EXPECT_EQ(set.find("value")->find("child_pid")->as_unsigned(), static_cast<uint64_t>(agent));
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  // The same session is set again with a null child: the end of the agent alone does not remove it
  // while the supervisor still holds its connection.
  set = ide_side.change("x-brume-ide/sessionSet", kId);
  EXPECT_TRUE(set.find("value")->find("child_pid")->is_null());
  // Stopping the session answers once the session has left the published state.
  Value stopped = ide_side.call("x-brume-ide/sessionStop", uri, R"("id":")" + kId + R"(","graceMs":20000)");
  EXPECT_EQ(json::write(stopped), R"({"id":"abcdefghij23","result":"stopped","surviving_child_pid":null})");
  ::waitpid(supervisor, nullptr, 0);
}

TEST_F(SessionsChannel, AnUnreadableSocketIsProbedAgain) {
  StandIn standin{dir, kId, frame(2, info_json(kId, "null"))};
  // Only the first connection gets this Hello; the next one gets the Info given above.
  standin.first_greeting = frame(1, "");
  const pid_t supervisor = standin.fork_serving(2);
  open(dir);
  ide_side.change("x-brume-ide/sessionUnreadableSet", kId);  // probing
  // One change type carries both states of the id: `probing` was the first, and this one brings
  // the result of the probe.
  Value unreadable = ide_side.change("x-brume-ide/sessionUnreadableSet", kId);
  EXPECT_EQ(unreadable.find("value")->find("reason")->as_string(), "the first frame is Hello, not Info");
  // The re-probe a second later reads the Info.
  ide_side.change("x-brume-ide/sessionSet", kId);
  ide_side.change("x-brume-ide/sessionUnreadableRemoved", kId);
  ::kill(supervisor, SIGKILL);
  ::waitpid(supervisor, nullptr, 0);
}

TEST_F(SessionsChannel, AnUnreadableResultIsDroppedWhileARerunWaits) {
  int accepted[2], release[2];
  ASSERT_EQ(::pipe(accepted), 0);
  ASSERT_EQ(::pipe(release), 0);
  StandIn standin{dir, kId, frame(2, info_json(kId, "null"))};
  standin.first_greeting = frame(1, "");
  standin.accepted_signal = accepted[1];
  standin.release_wait = release[0];
  const pid_t supervisor = standin.fork_serving(2);
  open(dir);
  EXPECT_EQ(ide_side.next_of(kId).find("value")->find("reason")->as_string(), "probing");
  char byte;
  ASSERT_EQ(::read(accepted[0], &byte, 1), 1);  // the first probe waits for its greeting
  // A new socket file makes the directory change: its listing asks the running probe of kId to run
  // again, and marks the new id (later in the id order) once it has.
  const std::string other = "zzzzzzzzzz22";
  stale_socket(dir + "/" + other + ".sock");
  // This mark shows that the listing has been handled. Releasing the probe earlier could let its
  // result arrive before the rerun was asked for, and the Hello would then be published.
  EXPECT_EQ(ide_side.next_of(other).find("value")->find("reason")->as_string(), "probing");
  ASSERT_EQ(::write(release[1], "g", 1), 1);  // the first probe reads Hello: unreadable, dropped
  // An unreadable change with the Hello reason would be returned here and fail the check. The
  // session is set before the mark is removed, so the id is never missing from both maps in
  // between.
  EXPECT_EQ(ide_side.next_of(kId).find("type")->as_string(), "x-brume-ide/sessionSet");
  EXPECT_EQ(ide_side.next_of(kId).find("type")->as_string(), "x-brume-ide/sessionUnreadableRemoved");
  // A refused connect means no session rather than an unreadable one, so the mark goes without
  // another reason taking its place.
  EXPECT_EQ(ide_side.next_of(other).find("type")->as_string(), "x-brume-ide/sessionUnreadableRemoved");
  ::kill(supervisor, SIGKILL);
  ::waitpid(supervisor, nullptr, 0);
  for (int fd : {accepted[0], accepted[1], release[0], release[1]}) ::close(fd);
}

TEST_F(SessionsChannel, ChildPidsThatNameNoSingleProcess) {
  // 0 is refused by the watcher (the session is unreadable); -1 is published without a process
  // watch. Neither is ever signalled: the stop leaves this process and its group alive.
  const struct {
    const char* child;
    const char* type;
    const char* reason;
  } cases[] = {{"0", "x-brume-ide/sessionUnreadableSet", "the watch of the connection failed: the watcher takes no process 0"},
               {"-1", "x-brume-ide/sessionSet", nullptr}};
  // One channel serves both cases, so the second also shows that an id which was removed can come
  // back.
  open(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    StandIn standin{dir, kId, frame(2, info_json(kId, c.child)), StandIn::OnStop::Ignore};
    const pid_t supervisor = standin.fork_serving(4);
    EXPECT_EQ(ide_side.next_of(kId).find("value")->find("reason")->as_string(), "probing");
    Value seen = ide_side.next_of(kId);
    EXPECT_EQ(seen.find("type")->as_string(), c.type) << json::write(seen);
    if (c.reason) {
      EXPECT_EQ(seen.find("value")->find("reason")->as_string(), c.reason);
    }
    Value stopped = ide_side.call("x-brume-ide/sessionStop", uri, R"("id":")" + kId + R"(","graceMs":0)");
    EXPECT_EQ(stopped.find("result")->as_string(), "stopped") << json::write(stopped);
    EXPECT_EQ(::kill(::getpid(), 0), 0);
    ::waitpid(supervisor, nullptr, 0);
    // The supervisor's end takes the id away again.
    while (ide_side.next_of(kId).find("type")->as_string().find("Removed") == std::string::npos) {
    }
    // The next case binds the same path. The call accepts a file that the stop has already
    // removed.
    fs::remove(dir + "/" + kId + ".sock");
  }
}

TEST_F(SessionsChannel, StopRequestsAndTheirErrors) {
  open(dir);
  EXPECT_EQ(ide_side.change("x-brume-ide/sessionsStatusChanged").find("status")->as_string(), "watching");
  // `graceMs` may be left out, and an id that nobody serves is a result, not an error.
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/sessionStop", uri, R"("id":")" + kId + "\"")),
            R"({"id":"abcdefghij23","result":"absent","surviving_child_pid":null})");
  Value e = ide_side.call("x-brume-ide/sessionStop", uri, R"("id":"ABC")");
  EXPECT_EQ(e.find("message")->as_string(), "x-brume-ide/sessionStop: `ABC` is not a session id: 12 characters of a-z and 2-7");
  e = ide_side.call("x-brume-ide/sessionStop", uri, "");
  EXPECT_EQ(e.find("message")->as_string(), "x-brume-ide/sessionStop: missing field `id`");
  e = ide_side.call("x-brume-ide/sessionsNope", uri, "");
  EXPECT_EQ(e.find("data")->find("reason")->as_string(), "unknownMethod");
}

TEST_F(SessionsChannel, AMissingDirectoryAndOneThatDoesNotResolve) {
  open(dir + "/not-yet");
  EXPECT_EQ(ide_side.change("x-brume-ide/sessionsStatusChanged").find("status")->as_string(), "missing");
  const std::string too_long = "/" + std::string(100, 'd');
  Value opened = open(too_long);
  // The slash, 100 letters and the 18 bytes of `/aaaaaaaaaaaa.sock` make 119, over the limit of
  // 107. The open still gives a channel, already `failed` in its snapshot, and the cause goes to
  // the log.
  EXPECT_EQ(json::write(*opened.find("snapshot")->find("state")),
            R"({"dir":)" + json::quoted(too_long) + R"(,"sessions":{},"status":"failed","unreadable":{}})");
  Value logged = ide_side.await([](const Value& m) {
    return m.find("method") && m.find("method")->as_string() == "x-brume-ide/log" &&
           m.find("params")->find("category")->as_string() == "sessions";
  });
  EXPECT_NE(logged.find("params")->find("message")->as_string().find("has at most 107"), std::string::npos);
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/sessionsRescan", uri, "")), "{}");
}

// The real supervisor in a tmux pane of its own.
TEST_F(SessionsChannel, FollowsTheRealSupervisor) {
  const char* bin = std::getenv("BRUME_SESSION_BIN");
#ifdef BRUME_SESSION_PROGRAM
  if (!bin) bin = BRUME_SESSION_PROGRAM;
#endif
  if (!bin || ::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no brume-session or tmux";
  const std::string sessions = dir + "/sessions";
  // The pid in the socket name gives the test a tmux server of its own, so the kill-server at the
  // end leaves the user's sessions alone.
  const std::string tmux = "tmux -L brume-ide-" + std::to_string(::getpid()) + " ";
  // With `exec` the sleep takes over the shell's process, so the agent is one process with no
  // shell around it.
  const std::string run = std::string(bin) + " --session-dir " + sessions + " run --id " + kId +
                          " -- /bin/sh -c 'exec sleep 600'";
  // The directory does not exist yet, so the channel starts on a missing one and must pick it up
  // once it appears.
  open(sessions);
  // `-f /dev/null` keeps the user's tmux configuration out. The double quotes pass `run` as one
  // argument, inside which the single quotes hold the agent's command together.
  ASSERT_EQ(::system((tmux + "-f /dev/null new-session -d -x 80 -y 24 \"" + run + "\"").c_str()), 0);
  Value set = ide_side.change("x-brume-ide/sessionSet", kId);
  EXPECT_EQ(set.find("value")->find("id")->as_string(), kId);
  ASSERT_TRUE(set.find("value")->find("child_pid")->is_unsigned()) << json::write(set);
  Value stopped = ide_side.call("x-brume-ide/sessionStop", uri, R"("id":")" + kId + R"(","graceMs":20000)");
  EXPECT_EQ(stopped.find("result")->as_string(), "stopped") << json::write(stopped);
  ide_side.change("x-brume-ide/sessionRemoved", kId);
  ::system((tmux + "kill-server 2>/dev/null").c_str());
}

}  // namespace
}  // namespace brume::sessions::testing
