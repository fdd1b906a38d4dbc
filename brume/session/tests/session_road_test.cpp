// The whole program under tmux: run, detach, attach, list, stop, and the ways a session ends.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "brume/session/session_dir.h"
#include "brume/session/session_frames.h"
#include "brume/session/session_socket.h"
#include "harness.h"

namespace brume::session {
namespace {

using namespace testing;

struct Road : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp / "sessions";
  std::string id = "abcdefghij23";
  Tmux pane{"road"};

  // The shell line that runs the program in the pane, then prints its status and the terminal modes.
  std::string in_pane(const std::vector<std::string>& args) {
    std::vector<std::string> full{program(), "--session-dir", dir};
    full.insert(full.end(), args.begin(), args.end());
    return "stty -g > " + quote(tmp / "stty-before") + "; " + shell_line(full) + "; echo EXIT=$?; stty -g > " +
           quote(tmp / "stty-after") + "; sleep 600";
  }
  void start_run(const std::string& agent_script) {
    pane.start(in_pane({"run", "--id", id, "--", "/bin/sh", "-c", agent_script}));
  }
  Ran cli(std::vector<std::string> args, const std::string& input = "", const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"--session-dir", dir});
    return run_program(args, input, env);
  }
  bool listed() { return cli({"list"}).out.find(id) != std::string::npos; }
  int32_t supervisor_pid() {
    auto sock = connect_unix_socket(session_socket_path(dir, id));
    if (!sock) return -1;
    auto pid = socket_peer_pid(sock->fd());
    return pid ? pid.value() : -1;
  }
};

TEST_F(Road, RunEchoesInputAndEndsWithTheAgentsCodeAndRestoresTheTerminal) {
  start_run("echo ready; read x; echo got $x; exit 3");
  ASSERT_TRUE(pane.shows("ready"));
  pane.keys("hello Enter");
  ASSERT_TRUE(pane.shows("EXIT=3"));
  EXPECT_NE(pane.pane().find("got hello"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return !read_file(tmp / "stty-after").empty(); }));
  EXPECT_EQ(read_file(tmp / "stty-before"), read_file(tmp / "stty-after"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(session_socket_path(dir, id)); }));
}

TEST_F(Road, ReattachShowsTheSameScreen) {
  start_run("printf '\\033[1;31mred\\033[0m \\033[4mline\\033[0m\\n\\033[42m green \\033[0m tail\\n'; "
            "printf 'third\\n'; exec sleep 600");
  ASSERT_TRUE(pane.shows("third"));
  std::string first = pane.pane(true);
  pane.kill();  // the terminal goes away: the client detaches, the session stays
  ASSERT_TRUE(eventually([&] { return listed(); }));
  Tmux again("again");
  again.start(in_pane({"attach", id}));
  ASSERT_TRUE(again.shows("third"));
  EXPECT_EQ(again.pane(true), first);
  auto stopped = cli({"stop", id});
  EXPECT_EQ(stopped.out, id + "\tstopped\n");
  ASSERT_TRUE(again.shows("EXIT=143"));  // the agent died of SIGTERM: 128 + 15
}

TEST_F(Road, ListAndStopLinesAndJson) {
  std::string cwd = capture("pwd");
  cwd.pop_back();
  start_run("echo up; exec sleep 600");
  ASSERT_TRUE(pane.shows("up"));
  auto line = cli({"list"});
  EXPECT_EQ(line.status, 0);
  auto fields = line.out.substr(0, line.out.size() - 1);
  EXPECT_EQ(fields.substr(0, 13), id + "\t");
  EXPECT_NE(fields.find("\t" + cwd + "\t/bin/sh -c echo up; exec sleep 600"), std::string::npos) << fields;
  auto json = nlohmann::ordered_json::parse(cli({"list", "--json"}).out);
  ASSERT_EQ(json["sessions"].size(), 1u);
  std::vector<std::string> keys;
  for (auto& [key, value] : json["sessions"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "protocol_version", "cmd", "cwd", "created_at_ms", "child_pid",
                                            "owner", "launch_session", "hooks"}));
  EXPECT_EQ(json["sessions"][0]["hooks"], true);
  EXPECT_EQ(json["unreadable"].size(), 0u);
  auto stopped = cli({"stop", id, "--json"});
  EXPECT_EQ(stopped.out, R"({"id":")" + id + R"(","result":"stopped","surviving_child_pid":null})" "\n");
  auto absent = cli({"stop", id});
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(absent.out, id + "\tabsent\n");
  EXPECT_EQ(cli({"stop", id, "--json"}).out, R"({"id":")" + id + R"(","result":"absent","surviving_child_pid":null})" "\n");
}

TEST_F(Road, TheAgentGetsTheUmaskOfRunAndTheSupervisorsFilesArePrivate) {
  pane.start("umask 0022; " + in_pane({"run", "--id", id, "--", "/bin/sh", "-c", "echo mask=$(umask); exec sleep 600"}));
  ASSERT_TRUE(pane.shows("mask=0022"));
  struct stat st {};
  ASSERT_EQ(lstat(session_socket_path(dir, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(stat(session_lock_path(dir, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(cli({"stop", id}).out, id + "\tstopped\n");
}

// A process of another user that reaches the socket (here: root's file access under that user's
// effective id) is closed before it hears anything.
TEST_F(Road, PeersOfAnotherUserAreClosedUnheard) {
  const passwd* other = getpwnam("velmora-test");
  if (geteuid() != 0 || !other) GTEST_SKIP() << "needs root and the user velmora-test";
  start_run("echo ready; exec sleep 600");
  ASSERT_TRUE(pane.shows("ready"));
  std::string path = session_socket_path(dir, id);
  pid_t child = fork();
  if (child == 0) {
    // The peer credentials carry the effective id; the file system id stays root's to pass the 0700 folder.
    if (seteuid(other->pw_uid) != 0 || geteuid() != other->pw_uid) _exit(10);
    setfsuid(0);
    auto sock = connect_unix_socket(path);
    if (!sock) _exit(11);
    char byte;
    ssize_t n = recv(sock->fd(), &byte, 1, 0);
    _exit(n == 0 ? 0 : n > 0 ? 12 : 13);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no seteuid, 11: no connection, 12: heard the supervisor, 13: recv failed";
  // The supervisor still serves its own user.
  auto own = connect_unix_socket(path);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(query_session_info(own->fd()).ok());
  EXPECT_EQ(cli({"stop", id}).out, id + "\tstopped\n");
}

TEST_F(Road, NoDirectoryListsNothing) {
  EXPECT_EQ(cli({"list"}).out, "");
  EXPECT_EQ(cli({"list", "--json"}).out, "{\"sessions\":[],\"unreadable\":[]}\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(Road, AnOutputThatCannotBeWrittenIsReported) {
  pid_t pid = fork();
  if (pid == 0) {
    close(STDOUT_FILENO);
    int null = open("/dev/null", O_RDONLY);  // takes descriptor 1: writing to it fails
    (void)null;
    execl(program().c_str(), program().c_str(), "--session-dir", dir.c_str(), "list", "--json", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Road, AttachWithoutASessionIsStatus4) {
  auto attached = cli({"attach", id});
  EXPECT_EQ(attached.status, 4);
  EXPECT_EQ(attached.err, "brume-session: no live session has the id " + id + " (no_session)\n");
}

TEST_F(Road, ASessionNobodyWatchesLingersForALateClient) {
  std::string go = tmp / "go";
  start_run("echo waiting; while [ ! -e " + go + " ]; do sleep 0.05; done; echo finished; exit 4");
  ASSERT_TRUE(pane.shows("waiting"));
  pane.kill();
  ASSERT_TRUE(eventually([&] { return listed(); }));
  std::ofstream(go) << "";
  // The agent has gone once the listing shows no child; the supervisor still serves the last screen.
  ASSERT_TRUE(eventually([&] { return cli({"list"}).out.find(id + "\t-\t") != std::string::npos; }));
  Tmux late("late");
  late.start(in_pane({"attach", id}));
  ASSERT_TRUE(late.shows("EXIT=4"));
  EXPECT_NE(late.pane().find("finished"), std::string::npos);
}

TEST_F(Road, StopOfAnAgentThatTrapsTermKillsItAfterTheGrace) {
  start_run("trap '' TERM; echo trapped; while :; do sleep 0.1; done");
  ASSERT_TRUE(pane.shows("trapped"));
  auto stopped = cli({"stop", id, "--grace", "20000"});
  EXPECT_EQ(stopped.out, id + "\tstopped\n");
  ASSERT_TRUE(pane.shows("EXIT=137"));
}

TEST_F(Road, AKilledSupervisorLeavesNoAgent) {
  std::string pids = tmp / "pids";
  start_run("sleep 600 & echo $$ $! > " + pids + "; echo started; wait");
  ASSERT_TRUE(pane.shows("started"));
  int32_t supervisor = supervisor_pid();
  ASSERT_GT(supervisor, 0);
  int agent = 0, child = 0;
  std::istringstream(read_file(pids)) >> agent >> child;
  ASSERT_GT(agent, 0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !process_is_alive(agent) && !process_is_alive(child); }));
}

TEST_F(Road, SigtermToTheSupervisorStopsTheSession) {
  start_run("echo agent-up; exec sleep 600");
  ASSERT_TRUE(pane.shows("agent-up"));
  int32_t supervisor = supervisor_pid();
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  ASSERT_TRUE(pane.shows("EXIT=143"));
  EXPECT_TRUE(eventually([&] { return !process_is_alive(supervisor); }));
}

TEST_F(Road, PathCheckRepublishesTheSocketAndTheDirectory) {
  pane.start("export BRUME_SESSION_PATH_CHECK_MS=50; " + in_pane({"run", "--id", id, "--", "/bin/sh", "-c", "echo agent-on; exec sleep 600"}));
  ASSERT_TRUE(pane.shows("agent-on"));
  std::string socket_path = session_socket_path(dir, id);
  ASSERT_EQ(unlink(socket_path.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket_path); }));
  EXPECT_TRUE(listed());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket_path); }));
  EXPECT_TRUE(listed());
  auto lock = open_session_lock_file(dir, id);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(try_lock_file(lock.value()).value(), LockAttempt::HeldElsewhere);
  lock->close();
  EXPECT_EQ(cli({"stop", id}).out, id + "\tstopped\n");
}

TEST_F(Road, AnAgentThatCannotStartIsReported) {
  auto ran = cli({"run", "--id", id, "--", "/no/such/agent"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "brume-session: the supervisor of " + id +
                         " exited before it opened its socket: cannot start `/no/such/agent`: no executable "
                         "/no/such/agent is found (agent_start) (supervisor_start)\n");
  EXPECT_FALSE(std::filesystem::exists(session_socket_path(dir, id)));
  EXPECT_FALSE(std::filesystem::exists(session_bind_path(dir, id)));
}

// A supervisor of the test's own, speaking the frames, for what a real one never sends.
struct FakeSupervisor {
  Socket listener;
  std::string path;
  std::thread thread;
  FakeSupervisor(const std::string& dir, const std::string& id, uint32_t protocol, uint32_t exit_code) {
    (void)ensure_session_dir(dir);
    path = session_socket_path(dir, id);
    unlink(path.c_str());
    listener = std::move(listen_unix_socket(path).value());
    thread = std::thread([this, id, protocol, exit_code] {
      auto client = accept_connection(listener.fd());
      if (!client) return;
      Info info;
      info.id = id;
      info.protocol_version = protocol;
      info.cwd = "/";
      (void)frame_write(client->fd(), frame::InfoFrame{info});
      auto hello = frame_read_before(client->fd(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
      if (hello) (void)frame_write(client->fd(), frame::Exit{exit_code});
      uint8_t rest[64];
      while (true) {
        auto n = socket_recv(client->fd(), rest, sizeof rest);
        if (!n || n.value() == 0) break;
      }
    });
  }
  ~FakeSupervisor() {
    socket_shutdown(listener.fd());
    thread.join();
    unlink(path.c_str());
  }
};

TEST_F(Road, ExitCodesFromTheExitFrame) {
  struct Case {
    uint32_t code;
    int status;
  };
  for (Case c : {Case{255, 255}, Case{256, 1}, Case{0, 0}}) {
    FakeSupervisor fake(dir, id, 1, c.code);
    EXPECT_EQ(cli({"attach", id}, "").status, c.status) << c.code;
  }
}

TEST_F(Road, AnotherProtocolIsStatus5) {
  FakeSupervisor fake(dir, id, 2, 0);
  auto attached = cli({"attach", id});
  EXPECT_EQ(attached.status, 5);
  EXPECT_EQ(attached.err, "brume-session: the supervisor of " + id +
                              " speaks protocol 2, and this brume-session speaks 1 (incompatible_protocol)\n");
}

}  // namespace
}  // namespace brume::session
