// The /ssh area through a running daemon on its Unix socket, against the loopback sshd: connect and
// execute with the command's streams on its two sockets, closing input as a half-close, terminating,
// prompts over the events stream, and a restart that re-adopts a kept command and kills the other.

#include "daemon/core/startup/tests/daemon_process.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>

namespace app::daemon::testing {
namespace {

using nlohmann::json;
using app::daemon::openssh::testing::LoopbackSshd;
namespace beast = boost::beast;
namespace local = boost::asio::local;

// A safety limit on blocking reads, so that a missing event fails the test instead of hanging it.
constexpr int kReadLimitSeconds = 30;

void limitReads(int fd) {
  timeval limit{kReadLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// One client of a command socket.
class StreamClient {
 public:
  explicit StreamClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    limitReads(fd_);
  }
  ~StreamClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void write(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  void closeWriting() { ::shutdown(fd_, SHUT_WR); }
  // The next `count` bytes (fewer at the end of stream).
  std::string read(size_t count) {
    std::string out(count, '\0');
    size_t got = 0;
    while (got < count) {
      const ssize_t n = ::read(fd_, out.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // Everything up to the daemon's end of stream.
  std::string readAll() {
    std::string out;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A client of /ssh/events/{connectionHandle}.
class EventsClient {
 public:
  EventsClient(const fs::path& socket, const std::string& handle) : ws_(io_) {
    ws_.next_layer().connect(local::stream_protocol::endpoint(socket.string()));
    ws_.handshake("localhost", "/ssh/events/" + handle);
  }
  // The next message; fails the read when none comes within the safety limit.
  json read() {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code error, size_t) { result = error; });
    io_.restart();
    io_.run_for(std::chrono::seconds(kReadLimitSeconds));
    if (!result) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      throw beast::system_error(boost::asio::error::timed_out);
    }
    if (*result) throw beast::system_error(*result);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The next message that `matches`, skipping others.
  json readUntil(const std::function<bool(const json&)>& matches) {
    while (true) {
      json message = read();
      if (matches(message)) return message;
    }
  }
  void send(const json& message) { ws_.write(boost::asio::buffer(message.dump())); }
  // The close code when the daemon closes the stream.
  int closedWith() {
    try {
      read();
    } catch (const beast::system_error&) {
    }
    return ws_.reason().code;
  }

 private:
  boost::asio::io_context io_;
  beast::websocket::stream<local::stream_protocol::socket> ws_;
};

std::function<bool(const json&)> exitOf(const std::string& processId) {
  return [processId](const json& m) {
    return m["type"] == "process_event" && m["processEvent"]["type"] == "process_exited" &&
           m["processEvent"]["processId"] == processId;
  };
}

bool isPromptRequest(const json& m) { return m["type"] == "prompt_event" && m["promptEvent"]["type"] == "prompt_request"; }

// Whether the process runs (a zombie has ended).
bool processRuns(int64_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The pid of the daemon's child whose command line holds `marker`.
std::optional<int64_t> childWith(pid_t parent, const std::string& marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || cmdline.find(marker) == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int64_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) return std::stoll(name);
  }
  return std::nullopt;
}

class SshArea : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_AS_ROOT();
    home_.installAskpass(ASKPASS_BINARY);
    startDaemon();
  }

  void startDaemon() {
    daemon_.reset();
    daemon_ = std::make_unique<DaemonProcess>(home_, home_.environment(), "daemon" + std::to_string(++starts_));
    ASSERT_TRUE(eventually([&] { return curl(socket(), "GET", "/status").status == 200; }))
        << daemon_->standardError() << readFile(logFileOf(home_, daemon_->pid()));
  }
  void stopDaemon() {
    ASSERT_EQ(curl(socket(), "POST", "/internal/shutdown", R"({"reason":"test"})").status, 200);
    ASSERT_EQ(daemon_->waitForExit(), 88) << daemon_->standardError();
  }

  fs::path socket() const { return home_.expectedSocket(); }
  std::string daemonLog() const { return readFile(logFileOf(home_, daemon_->pid())); }

  json post(const std::string& path, const json& body, int expectedStatus = 200) {
    const auto answer = curl(socket(), "POST", path, body.dump());
    EXPECT_EQ(answer.status, expectedStatus) << path << " " << answer.body;
    if (expectedStatus != 200) return json(answer.body);
    return json::parse(answer.body);
  }

  // A connection handle for the loopback sshd; `knownHosts` false leaves its host key unknown.
  std::string connect(bool knownHosts = true) {
    const auto config =
        knownHosts ? sshd_.writeClientConfig("client" + std::to_string(++configs_), {sshd_.knownHostsLine()})
                   : sshd_.writeClientConfig("client" + std::to_string(++configs_), {}, {"StrictHostKeyChecking ask"});
    json info = {{"host", "127.0.0.1"},
                 {"environment", json::object()},
                 {"userName", LoopbackSshd::currentUser()},
                 {"port", sshd_.port()},
                 {"privateKeyPaths", {sshd_.authorizedKey().privateKey.string()}},
                 {"sshConfigPath", config.string()},
                 {"shouldUseSystemSshAgent", false}};
    const json answer = post("/ssh/connect", {{"connectionInfo", info}, {"openSshConfig", json::object()}});
    EXPECT_EQ(answer["type"], "success") << answer;
    return answer.value("connectionHandle", "");
  }

  json execute(const std::string& handle, const std::string& command) {
    const json answer = post("/ssh/execute", {{"connectionHandle", handle}, {"command", {command}}});
    EXPECT_EQ(answer["type"], "success") << answer;
    return answer;
  }

  LoopbackSshd sshd_;
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  int starts_ = 0;
  int configs_ = 0;
};

TEST_F(SshArea, ExecuteServesOutputOnIoAndErrorsOnErrAndEndsInputByHalfClose) {
  const std::string handle = connect();
  ASSERT_EQ(handle.size(), 36u);
  EventsClient events(socket(), handle);
  const json started = execute(handle, "echo oops >&2; sort");
  const std::string processId = started["processId"];
  EXPECT_EQ(processId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(processId.size(), 8u);
  EXPECT_TRUE(started["dynamicProxyPort"].is_null());
  const fs::path io = started["stdinStdoutSocketPath"].get<std::string>();
  const fs::path err = started["stderrSocketPath"].get<std::string>();
  EXPECT_EQ(io.filename(), processId + "-io");
  EXPECT_EQ(err.filename(), processId + "-err");
  struct stat directory {};
  ASSERT_EQ(::stat(io.parent_path().c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u) << "the socket directory is open to others";

  StreamClient errors(err.string());
  StreamClient stream(io.string());
  ASSERT_TRUE(stream.connected() && errors.connected());
  stream.write("pear\napple\n");
  stream.closeWriting();  // sort answers only once its input has ended
  EXPECT_EQ(stream.readAll(), "apple\npear\n");
  EXPECT_NE(("\n" + errors.readAll()).find("\noops\n"), std::string::npos);
  const json exited = events.readUntil(exitOf(processId));
  EXPECT_EQ(exited["processEvent"]["exitCode"], 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(io) && !fs::exists(err); })) << "sockets left after the exit";
}

TEST_F(SshArea, FailuresAreAnswersExceptAnUnknownHandleOrABadBody) {
  const std::string handle = connect();
  const auto unknown = curl(socket(), "POST", "/ssh/execute", R"({"connectionHandle":"nope","command":["true"]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("Connection not found: nope"), std::string::npos) << unknown.body;
  EXPECT_EQ(curl(socket(), "POST", "/ssh/execute", R"({"connectionHandle":")" + handle + R"("})").status, 400);

  struct Case {
    json range;
    const char* message;
  };
  const Case cases[] = {{{{"start", 0}, {"end", 10}}, "Port range should be in range [1, 65535]"},
                        {{{"start", 3000}, {"end", 2000}}, "Lower bound of port range is bigger than upper bound"}};
  for (const auto& c : cases) {
    const json answer = post("/ssh/execute", {{"connectionHandle", handle}, {"command", {"true"}}, {"allocateDynamicProxy", true},
                                              {"dynamicProxyPortRange", c.range}});
    EXPECT_EQ(answer, (json{{"error", {{"message", c.message}, {"errorType", "generic"}}}, {"type", "error"}}));
  }
  for (const char* path : {"/ssh/closeInput", "/ssh/terminate"}) {
    EXPECT_EQ(post(path, {{"connectionHandle", handle}, {"processId", "00000000"}}), (json{{"success", false}})) << path;
  }
  EXPECT_EQ(post("/ssh/setCommandKeepAlive", {{"connectionHandle", handle}, {"processId", "00000000"}, {"keepAlive", true}}),
            (json{{"success", false}}));
  EventsClient stranger(socket(), "never-connected");
  EXPECT_EQ(stranger.closedWith(), 1011);
}

TEST_F(SshArea, CloseInputEndsTheCommandsInputAndTerminateEndsIt) {
  const std::string handle = connect();
  EventsClient events(socket(), handle);
  const json reader = execute(handle, "wc -l");
  const std::string readerId = reader["processId"];
  StreamClient stream(reader["stdinStdoutSocketPath"].get<std::string>());
  ASSERT_TRUE(stream.connected());
  stream.write("1\n2\n3\n");
  EXPECT_EQ(post("/ssh/closeInput", {{"connectionHandle", handle}, {"processId", readerId}}), (json{{"success", true}}));
  EXPECT_EQ(stream.readAll(), "3\n");
  events.readUntil(exitOf(readerId));

  const json sleeper = execute(handle, "sleep 600");
  const std::string sleeperId = sleeper["processId"];
  EXPECT_EQ(post("/ssh/terminate", {{"connectionHandle", handle}, {"processId", sleeperId}}), (json{{"success", true}}));
  const json exited = events.readUntil(exitOf(sleeperId));
  EXPECT_NE(exited["processEvent"]["exitCode"], 0);
}

TEST_F(SshArea, APromptReachesEverySubscriberAndTheFirstAnswerWins) {
  const std::string handle = connect(false);
  EventsClient first(socket(), handle);
  const json started = execute(handle, "cat");
  json asked;
  try {
    asked = first.readUntil(isPromptRequest);
  } catch (const std::exception& e) {
    FAIL() << "no prompt: " << e.what() << "\n" << daemonLog();
  }
  const json request = asked["promptEvent"]["request"];
  EXPECT_EQ(request["type"], "fingerprint") << asked;
  EventsClient second(socket(), handle);
  EXPECT_EQ(second.read(), asked) << "the pending prompt is replayed to a new subscriber";

  first.send({{"promptId", request["promptId"]}, {"answer", {{"type", "fingerprint"}, {"answer", true}}}});
  StreamClient stream(started["stdinStdoutSocketPath"].get<std::string>());
  ASSERT_TRUE(stream.connected());
  stream.write("through\n");
  EXPECT_EQ(stream.read(8), "through\n") << "the host was refused";
  // The question is settled: a late answer to it is dropped and changes nothing.
  second.send({{"promptId", request["promptId"]}, {"answer", {{"type", "fingerprint"}, {"answer", false}}}});
  stream.write("still\n");
  stream.closeWriting();
  EXPECT_EQ(stream.readAll(), "still\n");
  const std::string processId = started["processId"];
  EXPECT_EQ(first.readUntil(exitOf(processId))["processEvent"]["exitCode"], 0);
  EXPECT_EQ(second.readUntil(exitOf(processId))["processEvent"]["exitCode"], 0);
}

TEST_F(SshArea, ARestartReadoptsAKeptCommandAndKillsTheOther) {
  const std::string handle = connect();
  const json kept = execute(handle, "sleep 600; echo kept-command");
  const json dropped = execute(handle, "sleep 600; echo dropped-command");
  std::optional<int64_t> keptPid;
  std::optional<int64_t> droppedPid;
  ASSERT_TRUE(eventually([&] {
    keptPid = childWith(daemon_->pid(), "kept-command");
    droppedPid = childWith(daemon_->pid(), "dropped-command");
    return keptPid && droppedPid;
  }));
  EXPECT_EQ(post("/ssh/setCommandKeepAlive", {{"connectionHandle", handle}, {"processId", kept["processId"]}, {"keepAlive", true}}),
            (json{{"success", true}}));
  stopDaemon();
  ASSERT_TRUE(processRuns(*keptPid) && processRuns(*droppedPid)) << "the daemon's stop ended a command";

  // Whatever happens below, no command outlives the test (its sshd session would keep the server's output open).
  const std::shared_ptr<void> stopCommands(nullptr, [&](void*) {
    for (const auto pid : {*keptPid, *droppedPid}) ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  startDaemon();  // answers once the records are reconciled
  const std::string log = daemonLog();
  EXPECT_NE(log.find("Recovering process with pid=" + std::to_string(*keptPid) + ", keepAlive=true, process found: true"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Recovering process with pid=" + std::to_string(*droppedPid) + ", keepAlive=false, process found: true"),
            std::string::npos);
  EXPECT_NE(log.find("Kill " + std::to_string(*droppedPid)), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !processRuns(*droppedPid); })) << "the command without keep-alive survived";
  EXPECT_TRUE(processRuns(*keptPid));

  // The old handle is unknown to the new run's registry, but the tracker still reaches the command.
  EXPECT_EQ(post("/ssh/terminate", {{"connectionHandle", handle}, {"processId", kept["processId"]}}), (json{{"success", true}}));
  EXPECT_FALSE(processRuns(*keptPid));
}

}  // namespace
}  // namespace app::daemon::testing
