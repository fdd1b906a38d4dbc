// The external command bridge in the `ombrix` program, with a gRPC C++ client: a command run in an
// agent process through a launcher talks back through `external-cli` (launch data, input, output and
// exit code), launchers and their removal, attach refusals, refused peers; the wire codecs directly.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ombrix/service/bridge/wire.h"
#include "process_calls.h"
#include "runtime_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace bridge = ombrix::bridge;
using CliStream = grpc::ClientReaderWriter<ombrix_grpc::MessageToExternalCli, ombrix_grpc::ExternalCliStdin>;

TEST(BridgeWire, MessagesAndFrames) {
  bridge::Launch launch{42, "/bin/x", "/w", {"a", ""}, {{"K", "V"}}};
  EXPECT_EQ(bridge::Encode(bridge::MessageFromCommand{launch}),
            R"({"Launch":{"pid":42,"exe_name":"/bin/x","workdir":"/w","args":["a",""],"environment":{"K":"V"}}})");
  EXPECT_EQ(bridge::DecodeFromCommand(bridge::Encode(bridge::MessageFromCommand{launch})), bridge::MessageFromCommand{launch});
  EXPECT_EQ(bridge::Encode(bridge::MessageFromCommand{bridge::SubsequentMessage{bridge::StdinEof{}}}), R"({"Message":"StdinEof"})");
  EXPECT_EQ(bridge::Encode(bridge::MessageToCommand{bridge::Stdout{"hi"}}), R"({"Stdout":{"data":[104,105]}})");
  EXPECT_EQ(bridge::Encode(bridge::MessageToCommand{bridge::ExitCode{-2}}), R"({"ExitCode":-2})");
  EXPECT_EQ(bridge::DecodeToCommand(" {\"Stderr\":{\"data\":[]}} "), bridge::MessageToCommand{bridge::Stderr{""}});

  const char* refused[] = {
      R"({"Launch":{"pid":1,"exe_name":"x","workdir":"w","args":[],"environment":{}}} x)",  // trailing
      R"({"Launch":{"pid":1,"pid":2,"exe_name":"x","workdir":"w","args":[],"environment":{}}})",  // repeated
      R"({"Launch":{"pid":1,"exe_name":"x","args":[],"environment":{}}})",  // missing
      R"({"Message":{"Stdin":{"data":[256]}}})",
      R"({"Other":1})",
  };
  for (const char* payload : refused) EXPECT_THROW(bridge::DecodeFromCommand(payload), bridge::BridgeProtocolError) << payload;
  std::string deep(129, '[');
  EXPECT_THROW(bridge::DecodeToCommand(deep + std::string(129, ']')), bridge::BridgeProtocolError);

  const unsigned char at_limit[4] = {0x00, 0x80, 0x00, 0x00}, over[4] = {0x00, 0x80, 0x00, 0x01};
  EXPECT_EQ(bridge::FrameLength(at_limit), 8u * 1024 * 1024);
  EXPECT_THROW(bridge::FrameLength(over), bridge::BridgeProtocolError);
}

TEST(BridgeWire, SocketPaths) {
  struct Case {
    const char* launcher;
    const char* socket;
  } cases[] = {{"/d/git-AbCd", "/d/git-AbCd.sock"},
               {"/d/x/tool.py", "/d/x/tool.sock"},
               {"/d/x/.hidden", "/d/x/.hidden.sock"},
               {"/d.x/tool", "/d.x/tool.sock"},
               {"/d/peer.sock", "/d/peer.sock"}};
  for (const auto& c : cases) EXPECT_EQ(bridge::SocketPathOf(c.launcher), c.socket);
}

class Bridge : public ::testing::Test {
 protected:
  // The agent is ended as a client would end it, so that it removes what it made.
  void TearDown() override {
    stub_.reset();
    agent_.process().Terminate();
    EXPECT_TRUE(agent_.process().WaitFor(std::chrono::seconds(20)));
    if (HasFailure()) std::cerr << agent_.Log();
  }
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<Stub> stub_ = StubTo(agent_.port());
};

// One CreateExternalCli call.
class Creation {
 public:
  Creation(Stub& stub, const std::string& prefix, const std::string& exact_name = {}) {
    Prepare(context_, std::nullopt);
    ombrix_grpc::CreateExternalCliRequest request;
    request.set_file_prefix(prefix);
    request.set_exact_name(exact_name);
    reader_ = stub.CreateExternalCli(&context_, request);
    ombrix_grpc::ExternalCliEvent first;
    EXPECT_TRUE(reader_->Read(&first));
    result_ = first.created();
  }
  const ombrix_grpc::CreateExternalCliResult& result() const { return result_; }
  std::string launcher() const { return result_.created_path().path(); }
  // The next run of the launcher; none once the stream has ended.
  std::optional<ombrix_grpc::ExternalCliLaunchInfo> NextLaunch() {
    ombrix_grpc::ExternalCliEvent event;
    if (!reader_->Read(&event)) return std::nullopt;
    return event.launch();
  }
  grpc::Status Finish() { return reader_->Finish(); }
  // The client goes away without deleting its launcher.
  void Abandon() {
    context_.TryCancel();
    reader_->Finish();
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<ombrix_grpc::ExternalCliEvent>> reader_;
  ombrix_grpc::CreateExternalCliResult result_;
};

ombrix_grpc::DeleteExternalCliResponse Delete(Stub& stub, const std::string& path) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::Path request;
  request.set_path(path);
  ombrix_grpc::DeleteExternalCliResponse response;
  EXPECT_TRUE(stub.DeleteExternalCli(&context, request, &response).ok());
  return response;
}

class Attachment {
 public:
  Attachment(Stub& stub, std::optional<ombrix_grpc::MessageToExternalCli> first) {
    Prepare(context_, std::nullopt);
    stream_ = stub.AttachToExternalCli(&context_);
    if (first) {
      EXPECT_TRUE(stream_->Write(*first));
    }
  }
  static ombrix_grpc::MessageToExternalCli Attach(std::int64_t pid) {
    ombrix_grpc::MessageToExternalCli message;
    message.mutable_attach()->set_pid(pid);
    return message;
  }
  void Stdout(const std::string& data) {
    ombrix_grpc::MessageToExternalCli message;
    message.set_stdout(data);
    EXPECT_TRUE(stream_->Write(message));
  }
  void Stderr(const std::string& data) {
    ombrix_grpc::MessageToExternalCli message;
    message.set_stderr(data);
    EXPECT_TRUE(stream_->Write(message));
  }
  void Exit(int code) {
    ombrix_grpc::MessageToExternalCli message;
    message.set_exit_code(code);
    EXPECT_TRUE(stream_->Write(message));
  }
  // The command's input until its end of input.
  std::string ReadInput() {
    std::string input;
    ombrix_grpc::ExternalCliStdin message;
    while (stream_->Read(&message) && !message.has_stdin_eof()) input += message.stdin();
    return input;
  }
  grpc::Status Finish() {
    stream_->WritesDone();
    ombrix_grpc::ExternalCliStdin rest;
    while (stream_->Read(&rest)) {
    }
    return stream_->Finish();
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<CliStream> stream_;
};

std::string ContentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Bridge, ACommandRunInAnAgentProcessTalksBackThroughExternalCli) {
  Creation creation(*stub_, "long-helper-name");
  ASSERT_TRUE(creation.result().has_created_path()) << creation.result().DebugString();
  const std::string launcher = creation.launcher();
  // The prefix cut to 10 bytes, a hyphen and 4 letters or digits; owner-only, like its directory.
  const std::string name = fs::path(launcher).filename().string();
  EXPECT_EQ(name.substr(0, 11), "long-helpe-");
  EXPECT_EQ(name.size(), 15u);
  struct stat mode {};
  ASSERT_EQ(::stat(launcher.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(fs::path(launcher).parent_path().c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((launcher + ".sock").c_str(), &mode), 0);
  EXPECT_TRUE(S_ISSOCK(mode.st_mode));
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  EXPECT_EQ(ContentOf(launcher), "#!" + fs::canonical(OmbrixProgramPath()).string() + " external-cli\n");

  RunningProcess process(*stub_, Launch({"sh", "-c", "'" + launcher + "' one 'two words'; echo exit=$?"}).In("/tmp"));
  ASSERT_GT(process.pid(), 0);
  auto launch = creation.NextLaunch();
  ASSERT_TRUE(launch);
  EXPECT_GT(launch->pid().pid(), 0);
  EXPECT_EQ(launch->workdir().path(), "/tmp");
  ASSERT_EQ(launch->args_size(), 2);
  EXPECT_EQ(launch->args(0), "one");
  EXPECT_EQ(launch->args(1), "two words");
  EXPECT_EQ(launch->exe_name().path(), fs::canonical(OmbrixProgramPath()).string());
  EXPECT_TRUE(launch->environment().count("PATH"));

  Attachment attached(*stub_, Attachment::Attach(launch->pid().pid()));
  process.Send("typed\n");
  process.SendEof();
  EXPECT_EQ(attached.ReadInput(), "typed\n");
  attached.Stdout("out:");
  attached.Stderr("err!");
  attached.Stdout("more\n");
  attached.Exit(7);
  AttachedOutput out(*stub_, process.pid(), false);
  EXPECT_EQ(out.ReadAll(), "out:more\nexit=7\n");
  AttachedOutput err(*stub_, process.pid(), true);
  EXPECT_EQ(err.ReadAll(), "err!");
  EXPECT_EQ(process.Exit().code(), 0);
  EXPECT_TRUE(attached.Finish().ok());

  // A command is attached once.
  Attachment again(*stub_, Attachment::Attach(launch->pid().pid()));
  auto refused = again.Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "Pid not registered: " + std::to_string(launch->pid().pid()));

  // Removing the launcher stops its socket; the creating stream ends after it.
  EXPECT_TRUE(Delete(*stub_, launcher).has_success());
  EXPECT_FALSE(creation.NextLaunch());
  EXPECT_TRUE(creation.Finish().ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(launcher)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(launcher + ".sock")));
  EXPECT_EQ(Delete(*stub_, launcher).other(), "External CLI path not registered");
}

TEST_F(Bridge, ExactNamesLiveInADirectoryOfTheirOwn) {
  Creation creation(*stub_, "ide", "code");
  ASSERT_TRUE(creation.result().has_created_path());
  const fs::path launcher = creation.launcher();
  EXPECT_EQ(launcher.filename(), "code");
  EXPECT_EQ(launcher.parent_path().filename().string().substr(0, 4), "ide-");
  EXPECT_TRUE(fs::is_socket(launcher.parent_path() / "code.sock"));
  EXPECT_TRUE(Delete(*stub_, launcher.parent_path().string() + "//code").has_success());
  EXPECT_FALSE(creation.NextLaunch());
  EXPECT_FALSE(fs::exists(launcher.parent_path()));

  // Names that would leave the directory or meet their own socket are refused.
  for (const char* name : {"../escape", "a.sock", ".."}) {
    Creation refused(*stub_, "ide", name);
    EXPECT_TRUE(refused.result().has_error()) << name;
    EXPECT_FALSE(refused.NextLaunch());
  }
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// The agent's answer to a peer that breaks the rules: the connection closed without any message.
bool ClosedWithoutMessage(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(Bridge, PeersThatBreakTheRulesAreRefused) {
  Creation creation(*stub_, "guard");
  const std::string socket = creation.launcher() + ".sock";
  auto send_frame = [](int fd, const std::string& payload) {
    std::string frame = bridge::Frame(payload);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  };
  // Launch data that names another process than the peer.
  int impostor = ConnectUnix(socket);
  send_frame(impostor, bridge::Encode(bridge::MessageFromCommand{bridge::Launch{1, "/x", "/", {}, {}}}));
  EXPECT_TRUE(ClosedWithoutMessage(impostor));
  ::close(impostor);
  // A first message that is not a launch; a connection closed at once.
  int early = ConnectUnix(socket);
  send_frame(early, bridge::Encode(bridge::MessageFromCommand{bridge::SubsequentMessage{bridge::StdinEof{}}}));
  EXPECT_TRUE(ClosedWithoutMessage(early));
  ::close(early);
  ::close(ConnectUnix(socket));

  // None of them was announced: the next launch is the honest one, from this test process.
  int honest = ConnectUnix(socket);
  send_frame(honest, bridge::Encode(bridge::MessageFromCommand{bridge::Launch{::getpid(), "/x", "/", {}, {}}}));
  auto launch = creation.NextLaunch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->pid().pid(), ::getpid());
  ::close(honest);
  EXPECT_TRUE(Delete(*stub_, creation.launcher()).has_success());
}

// A second command under the same pid replaces the first: the first's channels are let go, so its
// connection ends, and an attach finds the second.
TEST_F(Bridge, ASecondCommandWithTheSamePidReplacesTheFirst) {
  {
    ombrix_grpc::LogLevelRequest levels;
    levels.set_ext_cli_log(ombrix_grpc::Debug);
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    ombrix_grpc::Nothing nothing;
    ASSERT_TRUE(stub_->LogLevel(&context, levels, &nothing).ok());
  }
  Creation creation(*stub_, "twice");
  const std::string socket = creation.launcher() + ".sock";
  auto launch = [&](const std::string& exe) {
    int fd = ConnectUnix(socket);
    std::string frame = bridge::Frame(bridge::Encode(bridge::MessageFromCommand{bridge::Launch{::getpid(), exe, "/", {}, {}}}));
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    auto announced = creation.NextLaunch();
    EXPECT_TRUE(announced);
    if (announced) {
      EXPECT_EQ(announced->exe_name().path(), exe);
    }
    return fd;
  };
  int first = launch("/first");
  int second = launch("/second");
  EXPECT_TRUE(ClosedWithoutMessage(first));
  Attachment attached(*stub_, Attachment::Attach(::getpid()));
  attached.Exit(5);
  // What the attached client sends reaches the second command.
  std::string frame(4, '\0');
  ASSERT_EQ(::recv(second, frame.data(), 4, MSG_WAITALL), 4);
  ::close(first);
  ::close(second);
  EXPECT_TRUE(attached.Finish().ok());
  // A launcher whose file went behind the agent's back is gone as far as a delete is concerned.
  fs::remove(creation.launcher());
  EXPECT_TRUE(Delete(*stub_, creation.launcher()).has_does_not_exist());
  // The bridge's operations in their spans, with their results.
  const std::string pid = std::to_string(::getpid());
  for (const std::string& line :
       {"ombrix::-ext_cli::create_external_cli{file_prefix=\"twice\" exact_name=None}: return=Ok((" +
            std::string("\"") + creation.launcher() + "\"",
        "ombrix::-ext_cli::lookup_external_cli_process{pid=" + pid + "}: return=Some(ExternalCliProcess { launch_data: "
            "ExternalCliLaunch { pid: " + pid + ", exe_name: \"/second\"",
        "ombrix::-ext_cli::remove_external_cli{path=\"" + creation.launcher() + "\"}: return=Err("})
    EXPECT_TRUE(agent_.process().AwaitLog(line)) << line;
}

// A connection to `socket` whose peer is a child process (it connects and ends), so that each one
// stands for a command of its own pid while this test speaks for it.
struct ChildConnection {
  int fd = -1;
  pid_t pid = -1;
};

ChildConnection ConnectAsChild(const std::string& socket) {
  ChildConnection connection;
  connection.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket.copy(address.sun_path, socket.size());
  connection.pid = ::fork();
  if (connection.pid == 0) _exit(::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  int status = 0;
  // The child is reaped only here, after its connect: its pid stays the peer's for the agent.
  EXPECT_EQ(::waitpid(connection.pid, &status, 0), connection.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return connection;
}

void SendLaunch(const ChildConnection& connection, const std::string& exe) {
  std::string frame = bridge::Frame(bridge::Encode(bridge::MessageFromCommand{bridge::Launch{connection.pid, exe, "/", {}, {}}}));
  ASSERT_EQ(::send(connection.fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

// Once the creating client has gone, each further command is still registered (an attach finds it)
// and its launch, which nobody reads, is dropped with one info line.
TEST_F(Bridge, CommandsAfterTheCreatingClientLeftAreStillRegistered) {
  Creation creation(*stub_, "gone");
  const std::string socket = creation.launcher() + ".sock";
  auto first = ConnectAsChild(socket);
  SendLaunch(first, "/first");
  auto announced = creation.NextLaunch();
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->pid().pid(), first.pid);
  creation.Abandon();
  // A call answered after the cancel on the same connection: the agent has seen the client go.
  EXPECT_EQ(CallTest(*stub_, std::nullopt, "after").response_data(), "after");

  std::vector<ChildConnection> later;
  for (const char* exe : {"/second", "/third"}) {
    later.push_back(ConnectAsChild(socket));
    SendLaunch(later.back(), exe);
    ASSERT_TRUE(agent_.process().AwaitLog("Error during sending message: channel closed", std::chrono::seconds(20),
                                          later.size()))
        << exe;
  }
  for (const auto& command : std::vector<ChildConnection>{first, later[0], later[1]}) {
    SCOPED_TRACE(command.pid);
    Attachment attached(*stub_, Attachment::Attach(command.pid));
    attached.Exit(3);
    // The exit code reaches the command's connection as one frame.
    std::string header(4, '\0');
    ASSERT_EQ(::recv(command.fd, header.data(), 4, MSG_WAITALL), 4);
    ::close(command.fd);
    EXPECT_TRUE(attached.Finish().ok());
  }
  EXPECT_TRUE(Delete(*stub_, creation.launcher()).has_success());
}

TEST_F(Bridge, LaunchersLeftAtShutdownAreRemovedWithTheirDirectory) {
  Creation plain(*stub_, "left");
  Creation exact(*stub_, "left", "tool");
  ASSERT_TRUE(plain.result().has_created_path());
  ASSERT_TRUE(exact.result().has_created_path());
  const fs::path directory = fs::path(plain.launcher()).parent_path();
  EXPECT_EQ(fs::path(exact.launcher()).parent_path().parent_path(), directory);
  // Another agent of this executable may make a directory of the same name once this one is gone.
  struct stat made {};
  ASSERT_EQ(::stat(directory.c_str(), &made), 0);
  plain.Abandon();
  exact.Abandon();
  stub_.reset();
  agent_.process().Terminate();
  ASSERT_TRUE(agent_.process().WaitFor(std::chrono::seconds(20)));
  struct stat now {};
  EXPECT_TRUE(::stat(directory.c_str(), &now) != 0 || now.st_ino != made.st_ino || now.st_dev != made.st_dev);
  EXPECT_NE(agent_.Log().find("cleaning not properly removed external cli file: "), std::string::npos);
}

TEST_F(Bridge, AttachRefusals) {
  struct Case {
    std::optional<ombrix_grpc::MessageToExternalCli> first;
    std::string message;
  } cases[4];
  cases[0].message = "First message should be Attach, got closed stream";
  cases[1].first.emplace();
  cases[1].message = "First message should be Attach, got empty";
  cases[2].first.emplace().set_stdout("x");
  cases[2].message = "First message should be Attach, got something different";
  cases[3].first = Attachment::Attach(-1);
  cases[3].message = "Pid not registered: -1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Attachment attachment(*stub_, c.first);
    auto status = attachment.Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_EQ(Delete(*stub_, "/never/made").other(), "External CLI path not registered");
}

// The bridge's directory goes beside the agent's executable while "<directory>/external-cli" is at
// most 86 bytes long (a socket path inside it must fit), else into a new one under TMPDIR.
TEST(BridgeDirectory, BesideTheExecutableUpTo86BytesElseUnderTheTemporaryDirectory) {
  TempDir temp;
  const std::string saved_tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  const bool had_tmpdir = getenv("TMPDIR") != nullptr;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  for (std::size_t length : {86u, 87u}) {
    SCOPED_TRACE(length);
    // A directory whose path plus "/external-cli" is `length` bytes.
    const std::string stem = temp / ("l" + std::to_string(length) + "-");
    const std::size_t suffix = std::string("/external-cli").size();
    ASSERT_LT(stem.size() + suffix, length);
    const std::string directory = stem + std::string(length - suffix - stem.size(), 'd');
    ASSERT_EQ(directory.size() + suffix, length);
    fs::create_directories(directory);
    fs::copy_file(OmbrixProgramPath(), directory + "/ombrix");
    std::string launcher;
    {
      AgentOnPort agent(directory + "/ombrix", {"grpc-server", "--address", "127.0.0.1", "--json-output"});
      auto stub = StubTo(agent.port());
      {
        Creation creation(*stub, "where");
        ASSERT_TRUE(creation.result().has_created_path()) << creation.result().DebugString() << agent.Log();
        launcher = creation.launcher();
        EXPECT_TRUE(Delete(*stub, launcher).has_success());
        EXPECT_FALSE(creation.NextLaunch());
      }
      stub.reset();
      agent.process().Terminate();
      EXPECT_TRUE(agent.process().WaitFor(std::chrono::seconds(20)));
    }
    const std::string parent = fs::path(launcher).parent_path().string();
    if (length == 86) {
      EXPECT_EQ(parent, directory + "/external-cli");
    } else {
      EXPECT_EQ(fs::path(parent).parent_path().string(), temp.path());
      const std::string name = fs::path(parent).filename().string();
      ASSERT_EQ(name.size(), std::string("ombrix-external-cli-").size() + 6) << name;
      EXPECT_EQ(name.substr(0, 20), "ombrix-external-cli-");
      EXPECT_EQ(name.substr(20).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                std::string::npos);
    }
  }
  if (had_tmpdir) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
