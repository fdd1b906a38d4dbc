// The session-directory client against supervisor stand-ins on real sockets.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "brume/ide/json/value.h"
#include "brume/ide/peers/peer_server.h"
#include "brume/ide/sessions/session_client.h"
#include "brume/ide/sessions/tests/supervisor_standin.h"

namespace fs = std::filesystem;

namespace brume::sessions::testing {
namespace {

const std::string kId = "abcdefghij23";

struct SessionDir : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char templ[] = "/tmp/brume-ide-sessions-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Folds one round of bind, serve, connect and query into a string that a table can compare:
  // `Info <id>`, the error text of the query, or `no connection`.
  std::string query(const std::string& greeting) {
    StandIn standin{dir, kId, greeting};
    // The end of stream after the greeting turns a short greeting into an `ends inside` error; on
    // a socket held open the query would wait for its time-out instead.
    standin.close_after_greeting = true;
    standin.bind();
    std::thread server([&] { standin.serve(1); });
    auto connected = connect_session_socket(dir, kId);
    std::string out;
    if (auto* s = std::get_if<std::shared_ptr<Socket>>(&connected)) {
      auto info = query_session_info((*s)->fd());
      out = std::holds_alternative<SessionInfo>(info) ? "Info " + std::get<SessionInfo>(info).id : std::get<std::string>(info);
      struct timeval tv {};
      socklen_t len = sizeof tv;
      ::getsockopt((*s)->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
      EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0) << "the query leaves no receive time-out";
      ::shutdown((*s)->fd(), SHUT_RDWR);
    } else {
      out = "no connection";
    }
    // The join comes before the listener closes and `standin` goes out of scope, because the
    // thread uses it by reference.
    server.join();
    ::close(standin.listener);
    // The next call binds the same path, and a Unix bind refuses a path that exists.
    fs::remove(socket_path_in_dir(dir, kId));
    return out;
  }
};

TEST_F(SessionDir, TheFirstFrameMustBeInfo) {
  const std::string info = info_json(kId, "null");
  // A frame is a type byte, a four-byte length with the lowest byte first, and the payload: 02 01
  // 00 00 01 announces 0x01000001 = 16777217 bytes. A cut at 20 bytes leaves the 5 header bytes
  // and 15 of the payload. Types 12 and 0 are skipped before the Info, while a Hello is an error.
  // Column 20 is the closing quote of the id, whose 12 characters fill columns 8 to 19.
  const std::pair<std::string, std::string> cases[] = {
      {frame(2, info), "Info " + kId},
      {frame(12, "ignored") + frame(0, "") + frame(2, info), "Info " + kId},
      {frame(1, "hello"), "the first frame is Hello, not Info"},
      {std::string("\x02\x01\x00\x00\x01", 5), "a frame payload of 16777217 bytes, over the limit of 16777216"},
      {std::string("\x02\x00\x00", 3), "the stream ends inside a frame header"},
      {frame(2, info).substr(0, 20), "the stream ends inside a frame payload"},
      {"", "the supervisor closed the socket before Info"},
      {frame(2, R"({"id":"ABCDEFGHIJKL"})"),
       "an Info that is not readable: `ABCDEFGHIJKL` is not a session id: 12 characters of a-z and 2-7 at line 1 column 20"},
  };
  for (const auto& [greeting, expected] : cases) EXPECT_EQ(query(greeting), expected);
}

// The limit is inclusive. The large frame is of a skipped type, but its payload must still be
// consumed in full, or the header of the Info after it would not be found.
TEST_F(SessionDir, APayloadOfExactlyTheLimitIsRead) {
  EXPECT_EQ(query(frame(12, std::string(16777216, 'x')) + frame(2, info_json(kId, "7"))), "Info " + kId);
}

TEST_F(SessionDir, SilenceGivesNoInfoWithinASecond) {
  StandIn standin{dir, kId, ""};
  standin.bind();
  auto connected = connect_session_socket(dir, kId);  // the backlog takes it; nobody writes
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Socket>>(connected));
  auto info = query_session_info(std::get<std::shared_ptr<Socket>>(connected)->fd());
  EXPECT_EQ(std::get<std::string>(info), "no Info within 1000 ms");
  ::close(standin.listener);
}

TEST_F(SessionDir, NobodyListeningIsNoConnection) {
  // Here the path does not exist; below, the file exists but the connect is refused. Both must
  // give monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(connect_session_socket(dir, kId)));
  StandIn standin{dir, kId, ""};
  standin.bind();
  ::close(standin.listener);  // a stale socket file
  EXPECT_TRUE(std::holds_alternative<std::monostate>(connect_session_socket(dir, kId)));
}

TEST(SessionRecords, InfoReadingRules) {
  const std::string base = R"("id":"abcdefghij23","protocol_version":1,"cmd":["a"],"cwd":"/w","created_at_ms":5)";
  auto read = [](const std::string& text) -> std::string {
    auto r = session_info_from_payload(text);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    auto& i = std::get<SessionInfo>(r);
    return "ok " + (i.child_pid ? std::to_string(*i.child_pid) : std::string("none")) + (i.hooks ? " hooks" : "");
  };
  EXPECT_EQ(read("{" + base + R"(,"extra":[1,{"x":2}]})"), "ok none");
  EXPECT_EQ(read("{" + base + R"(,"child_pid":null})"), "ok none");
  EXPECT_EQ(read("{" + base + R"(,"child_pid":-1,"hooks":true})"), "ok -1 hooks");
  EXPECT_EQ(read("{" + base + R"(,"hooks":[]})").rfind("invalid type: sequence, expected a boolean", 0), 0u);
  // 4294967296 is 2^32, one above the largest u32. The next two cases show that 1.0 and a quoted
  // number are not converted either.
  EXPECT_EQ(read(R"({"id":"abcdefghij23","protocol_version":4294967296})").rfind("invalid value: integer `4294967296`, expected u32", 0), 0u);
  EXPECT_EQ(read(R"({"id":"abcdefghij23","protocol_version":1.0})").rfind("invalid type: floating point `1.0`, expected u32", 0), 0u);
  EXPECT_EQ(read(R"({"id":"abcdefghij23","protocol_version":"1"})").rfind("invalid type", 0), 0u);
  EXPECT_EQ(read(R"({"id":"abcdefghij23","protocol_version":1,"cmd":[],"created_at_ms":1})").rfind("missing field `cwd`", 0), 0u);
  EXPECT_EQ(read("{" + base + R"(,"cwd":"/x"})").rfind("duplicate field `cwd`", 0), 0u);
  EXPECT_EQ(read("[1]").rfind("invalid type", 0), 0u);
  EXPECT_EQ(read("7"), "invalid type: integer `7`, expected struct Info");
}

TEST(SessionRecords, SessionIds) {
  EXPECT_EQ(session_id_error("abcdefghij23"), std::nullopt);
  // In order: 11 characters; an upper-case letter; the digits 1 and 8, just outside 2-7; and a
  // two-byte UTF-8 letter that brings the length to 12 bytes, so that a check of the byte count
  // alone would pass it.
  for (const char* bad : {"abcdefghij2", "Abcdefghij23", "abcdefghij18", "abcdefghij\xc3\xa9"}) {
    EXPECT_EQ(session_id_error(bad), "`" + std::string(bad) + "` is not a session id: 12 characters of a-z and 2-7");
  }
}

TEST_F(SessionDir, DirectoryRules) {
  auto opened = open_session_dir(dir + "/missing");
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(opened));
  EXPECT_FALSE(std::get<std::optional<std::string>>(opened));
  ::chmod(dir.c_str(), 0755);
  opened = open_session_dir(dir);
  EXPECT_EQ(std::get<std::optional<std::string>>(opened), dir);
  struct stat st {};
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The link leads to the directory that was just opened with success, so the refusal is of the
  // link itself.
  fs::create_directory_symlink(dir, dir + "/link");
  opened = open_session_dir(dir + "/link");
  EXPECT_EQ(std::get<SessionDirError>(opened).message, dir + "/link is not a directory");
  // <dir>/aaaaaaaaaaaa.sock of 108 bytes does not fit; of 107 it does.
  const std::string long_dir = "/" + std::string(108 - 19, 'd');
  // The slash and 89 letters make 90 bytes, and `/aaaaaaaaaaaa.sock` adds 18, which gives 108. One
  // letter fewer, in the last check, gives exactly 107.
  auto resolved = resolve_session_dir(long_dir);
  ASSERT_TRUE(std::holds_alternative<SessionDirError>(resolved));
  EXPECT_EQ(std::get<SessionDirError>(resolved).message,
            "the socket path " + long_dir + "/aaaaaaaaaaaa.sock has 108 bytes, and a socket path has at most 107");
  EXPECT_EQ(std::get<SessionDirError>(resolved).code, "session_dir");
  EXPECT_TRUE(std::holds_alternative<std::string>(resolve_session_dir(long_dir.substr(0, long_dir.size() - 1))));
}

TEST_F(SessionDir, StopAbsentWhenNobodyServesTheId) {
  auto r = stop_session(dir, kId, std::chrono::milliseconds(100));
  EXPECT_EQ(std::get<StopResult>(r).outcome, StopOutcome::Absent);
  r = stop_session(dir + "/missing", kId, std::chrono::milliseconds(100));
  EXPECT_EQ(std::get<StopResult>(r).outcome, StopOutcome::Absent);
}

TEST_F(SessionDir, StopOfASupervisorThatCloses) {
  StandIn standin{dir, kId, frame(2, info_json(kId, "null"))};
  const pid_t supervisor = standin.fork_serving(1);
  auto r = stop_session(dir, kId, std::chrono::seconds(20));
  EXPECT_EQ(std::get<StopResult>(r).outcome, StopOutcome::Stopped);
  int status = 0;
  ::waitpid(supervisor, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the supervisor ended by itself";
}

TEST_F(SessionDir, StopEndsASupervisorThatIgnoresStop) {
  StandIn standin{dir, kId, frame(2, info_json(kId, "null")), StandIn::OnStop::Ignore};
  const pid_t supervisor = standin.fork_serving(1);
  // Without any grace the stop goes on to end the supervisor by a signal, and then removes the
  // socket file that the killed process leaves behind.
  auto r = stop_session(dir, kId, std::chrono::milliseconds(0));
  EXPECT_EQ(std::get<StopResult>(r).outcome, StopOutcome::Stopped);
  int status = 0;
  ::waitpid(supervisor, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(socket_path_in_dir(dir, kId))) << "the socket of a dead supervisor goes";
}

TEST_F(SessionDir, AnAgentThatOutlivesItsSupervisorSurvives) {
  const pid_t agent = ::fork();
  // The forked copy must not return into the test framework, so it sleeps until a signal ends it.
  if (agent == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() + 5000;
  StandIn standin{dir, kId, frame(2, info_json(kId, std::to_string(agent), static_cast<uint64_t>(now_ms)))};
  const pid_t supervisor = standin.fork_serving(1);
  auto r = stop_session(dir, kId, std::chrono::seconds(20));
  // The supervisor has gone but its child has not: the stop reports the pid and leaves the process
  // running.
  EXPECT_EQ(std::get<StopResult>(r).outcome, StopOutcome::ChildSurvived);
  EXPECT_EQ(std::get<StopResult>(r).surviving_child, agent);
  EXPECT_EQ(::kill(agent, 0), 0) << "nothing was signalled";
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ::waitpid(supervisor, nullptr, 0);
}

TEST_F(SessionDir, ChildPidsZeroAndBelowAreNeverSignalled) {
  // The supervisor stand-in is this very process, which never closes on Stop: the stop gives up on
  // it, and a child_pid of 0 or -1 (a group, or every process) is left alone.
  for (const char* child : {"0", "-1"}) {
    StandIn standin{dir, kId, frame(2, info_json(kId, child)), StandIn::OnStop::Ignore};
    standin.bind();
    // The thread may still wait for a second connection after the stop; the shutdown of the
    // listener below releases it, so that the join can end.
    std::thread server([&] { standin.serve(2); });
    auto r = stop_session(dir, kId, std::chrono::milliseconds(0));
    ASSERT_TRUE(std::holds_alternative<StopResult>(r));
    EXPECT_EQ(std::get<StopResult>(r).outcome, StopOutcome::Stopped);
    ::shutdown(standin.listener, SHUT_RDWR);
    server.join();
    ::close(standin.listener);
    fs::remove(socket_path_in_dir(dir, kId));
    EXPECT_EQ(::kill(::getpid(), 0), 0);
  }
}

TEST(HeldProcesses, RefusesGroupsEverybodyAndItself) {
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so neither
  // names one process to hold.
  EXPECT_FALSE(HeldProcess::hold(0));
  EXPECT_FALSE(HeldProcess::hold(-1));
  EXPECT_FALSE(HeldProcess::hold(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto held = HeldProcess::hold(child);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->alive());
  EXPECT_EQ(held->terminate(), std::nullopt);
  held->wait_exit(Clock::now() + std::chrono::seconds(20));
  // The child is not reaped until the end of the test, so alive() has to count a zombie as ended.
  EXPECT_FALSE(held->alive());
  EXPECT_EQ(held->terminate(), std::nullopt) << "an ended process is no error";
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace brume::sessions::testing
