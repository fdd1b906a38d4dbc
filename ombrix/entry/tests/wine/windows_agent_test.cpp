// The Windows agent, black box: the deliverable of the Windows build run under Wine, driven by a real
// gRPC client over loopback TCP and over its standard streams. Skips, with the reason, where the
// deliverable or Wine is missing, or where Wine lacks what a case needs.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <google/protobuf/empty.pb.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "file_calls.h"
#include "ombrix.grpc.pb.h"
#include "process_calls.h"
#include "test_certs.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kWine[] = "/usr/lib/wine/wine64";

std::string Deliverable() { return OMBRIX_WINDOWS_DELIVERABLE; }

// Why the Windows agent cannot run here, or empty when it can.
std::string MissingPiece() {
  if (!fs::exists(Deliverable())) return "no Windows deliverable at " + Deliverable() + " (build the Windows tree)";
  if (::access(kWine, X_OK) != 0) return std::string("no ") + kWine;
  if (!fs::exists(fs::path(OMBRIX_WINE_PREFIX) / "system.reg")) return "wineboot could not make the Wine prefix " OMBRIX_WINE_PREFIX;
  return {};
}

#define SKIP_WITHOUT_WINE()                                  \
  if (const std::string missing = MissingPiece(); !missing.empty()) GTEST_SKIP() << missing

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A relay or a write to an agent that has ended meets a closed pipe: an error, not the end of the test.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("WINEPREFIX", OMBRIX_WINE_PREFIX, 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    if (fs::exists(Deliverable()) && ::access(kWine, X_OK) == 0) MakePrefix();
  }

 private:
  // The tests' own Wine prefix, made once by whichever test program comes first (they run at once).
  static void MakePrefix() {
    fs::create_directories(fs::path(OMBRIX_WINE_PREFIX).parent_path());
    const int lock = ::open(OMBRIX_WINE_PREFIX ".lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return;
    ::flock(lock, LOCK_EX);
    if (!fs::exists(fs::path(OMBRIX_WINE_PREFIX) / "system.reg"))
      (void)!std::system("/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1; /usr/lib/wine/wineserver -w");
    ::close(lock);
  }
};
const auto* const kWineEnvironment = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

// The agent's name for a path of this machine: Wine shows the root as drive Z.
std::string WindowsPathOf(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs the agent with `args` to its end; `input` is its whole standard input.
RunResult RunAgent(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> full{Deliverable()};
  full.insert(full.end(), args.begin(), args.end());
  AgentProcess agent(full, in[0], out[1], kWine);
  ::close(in[0]);
  ::close(out[1]);
  WriteAllTo(in[1], input);
  ::close(in[1]);
  RunResult result;
  for (std::string chunk; !(chunk = ReadExactly(out[0], 4096, 60s)).empty();) result.out += chunk;
  ::close(out[0]);
  result.status = agent.WaitFor(60s).value_or(-1);
  result.err = agent.Log();
  return result;
}

std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> StubOn(std::shared_ptr<grpc::Channel> channel) {
  return ombrix_grpc::OmbrixGrpc::NewStub(std::move(channel));
}

void Prepare(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  context.set_wait_for_ready(true);
}

grpc::Status CallTest(ombrix_grpc::OmbrixGrpc::Stub& stub, const std::string& data, ombrix_grpc::TestResponse& response) {
  grpc::ClientContext context;
  Prepare(context);
  ombrix_grpc::TestRequest request;
  request.set_request_data(data);
  return stub.Test(&context, request, &response);
}

// The agent serving loopback TCP (with --use-tls: the bootstrap on its standard input first).
class TcpAgent {
 public:
  explicit TcpAgent(std::vector<std::string> extra = {}, const std::string& bootstrap = "") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args{Deliverable(), "grpc-server", "--address", "127.0.0.1", "--json-output"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<AgentProcess>(args, in[0], out[1], kWine);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (!bootstrap.empty()) WriteAllTo(stdin_, bootstrap);
    self_check_ = ReadLine(stdout_, 60s);
    const std::string report = ReadLine(stdout_, 60s);
    if (report.rfind("~OUTPUT: ", 0) == 0) port_ = nlohmann::json::parse(report.substr(9)).at("remote_port").get<int>();
  }
  ~TcpAgent() {
    ::close(stdin_);
    ::close(stdout_);
  }
  int port() const { return port_; }
  const std::string& self_check() const { return self_check_; }
  AgentProcess& process() { return *process_; }

 private:
  std::unique_ptr<AgentProcess> process_;
  int stdin_ = -1, stdout_ = -1;
  int port_ = -1;
  std::string self_check_;
};

TEST(WindowsAgent, CommandLineHasTheWindowsSubcommandsAndTools) {
  SKIP_WITHOUT_WINE();
  const RunResult help = RunAgent({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  for (const char* name : {"grpc-server", "grpc-multi-transport-server", "exec-example", "print-env", "unix-socket-echo",
                           "tcp-socket-echo-server", "streams-echo-server", "external-cli"})
    EXPECT_THAT(help.out, HasSubstr(name));
  for (const char* name : {"unix-socket-proxy", "vsock-echo-server", "print-term-info"}) EXPECT_THAT(help.out, Not(HasSubstr(name)));

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out_has, err_has;
  };
  const Case cases[] = {
      {{"unix-socket-proxy", "x"}, "", 2, "", "unrecognized subcommand"},
      {{"unix-socket-echo"}, "", 1, "", "Not implemented for Windows"},
      {{"print-env", "--exec-shell", "sh"}, "", 1, "", "--exec-shell is only supported on Unix-like systems."},
      {{"streams-echo-server"}, "line\nnext\r\n", 0, "line\nnext\r\n", ""},
      {{"external-cli", "C:\\nowhere\\launcher-AbCd1234.cmd", "a"}, "", 76, "",
       "Could not connect to main ombrix instance through named pipe \\\\.\\pipe\\ombrix-cli-launcher-AbCd1234"},
      {{"grpc-server", "--port", "7000"}, "", 2, "", "Invalid combination of address and port"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunAgent(c.args, c.input);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    if (!c.out_has.empty()) EXPECT_EQ(r.out, c.out_has) << name;
    if (!c.err_has.empty()) EXPECT_THAT(r.err, HasSubstr(c.err_has)) << name;
  }
}

// exec-example starts "sh -c 'ls -lh'" through the agent's Windows spawn: found along PATH with the
// extensions of PATHEXT, so a batch file named sh runs through the command interpreter.
TEST(WindowsAgent, ExecExampleStartsShThroughTheWindowsSpawn) {
  SKIP_WITHOUT_WINE();
  const fs::path folder = fs::temp_directory_path() / ("ombrix-exec-example-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "sh.cmd") << "@echo off\r\necho sh-args=%*\r\nexit /b 3\r\n";
  ::setenv("WINEPATH", WindowsPathOf(folder).c_str(), 1);
  const RunResult r = RunAgent({"exec-example"});
  ::unsetenv("WINEPATH");
  fs::remove_all(folder);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Data: sh-args=-c \"ls -lh\"\r\n, exit code 3\n")) << r.err;
}

// A port that was free a moment ago (the tool takes a fixed port).
int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

TEST(WindowsAgent, TcpEchoToolSendsBackWhatItGetsAndEndsAfterItsConnections) {
  SKIP_WITHOUT_WINE();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int port = FreePort();
  AgentProcess tool({Deliverable(), "tcp-socket-echo-server", "--port", std::to_string(port), "--connections", "1"}, in[0],
                    out[1], kWine);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(tool.AwaitLog("Socket bound", 60s)) << tool.Log();
  const int connection = ConnectLoopback(port);
  ASSERT_GE(connection, 0);
  WriteAllTo(connection, "more than eight bytes");
  ::shutdown(connection, SHUT_WR);
  EXPECT_EQ(ReadExactly(connection, 64, 60s), "more than eight bytes");
  ::close(connection);
  EXPECT_EQ(tool.WaitFor(60s), 0) << tool.Log();
  ::close(in[1]);
  ::close(out[0]);
}

TEST(WindowsAgent, PrintEnvWritesTheEnvironmentAsWindowsHoldsIt) {
  SKIP_WITHOUT_WINE();
  ::setenv("OMBRIX_WINE_PROBE", "v\xc3\xa9rt", 1);
  const RunResult r = RunAgent({"print-env", "--print0", "--header", "HEAD"});
  ::unsetenv("OMBRIX_WINE_PROBE");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind(std::string("HEAD\0", 5), 0), 0u) << r.out;
  EXPECT_THAT(r.out, HasSubstr(std::string("\0OMBRIX_WINE_PROBE=v\xc3\xa9rt\0", 25)));
  EXPECT_THAT(r.out, Not(HasSubstr("\r\n")));  // bytes pass unchanged
}

// The agent on loopback TCP with TLS, and a client holding a certificate of its CA: Wine's TCP table
// names no owner of a Linux client's socket, so only a TLS client reaches a plain agent's user check.
class TlsAgent {
 public:
  TlsAgent() : pki_(TestPki::Create()), agent_({"--use-tls"}, pki_.server_pem + pki_.server_key + pki_.ca_pem) {}
  std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> Stub() const {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = pki_.ca_pem;
    options.pem_cert_chain = pki_.client_pem;
    options.pem_private_key = pki_.client_key;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return StubOn(
        grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(agent_.port()), grpc::SslCredentials(options), args));
  }
  TcpAgent& agent() { return agent_; }

 private:
  TestPki pki_;
  TcpAgent agent_;
};

TEST(WindowsAgent, ServesLoopbackTcpWithTls) {
  SKIP_WITHOUT_WINE();
  TlsAgent tls;
  auto& agent = tls.agent();
  ASSERT_GT(agent.port(), 0) << agent.process().Log();
  EXPECT_THAT(agent.self_check(), HasSubstr("\"architecture\":\"x86_64\""));
  auto stub = tls.Stub();
  ombrix_grpc::TestResponse response;
  const grpc::Status status = CallTest(*stub, "over tls", response);
  ASSERT_TRUE(status.ok()) << status.error_message() << agent.process().Log();
  EXPECT_EQ(response.response_data(), "over tls");
}

TEST(WindowsAgent, ServesPlainLoopbackTcpToItsOwnUser) {
  SKIP_WITHOUT_WINE();
  TcpAgent agent({"--no-shutdown-on-disconnect"});
  ASSERT_GT(agent.port(), 0) << agent.process().Log();
  // The probe: a connection that the agent either serves or refuses, and says which.
  auto stub = StubOn(grpc::CreateChannel("127.0.0.1:" + std::to_string(agent.port()), grpc::InsecureChannelCredentials()));
  ombrix_grpc::TestResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ombrix_grpc::TestRequest request;
  request.set_request_data("plain");
  const grpc::Status status = stub->Test(&context, request, &response);
  if (!status.ok() && agent.process().AwaitLog("uid=\"unknown\"", 1s))
    GTEST_SKIP() << "Wine's TCP table names no owner of this Linux client's socket, so the plain agent refuses it";
  ASSERT_TRUE(status.ok()) << status.error_message() << agent.process().Log();
  EXPECT_EQ(response.response_data(), "plain");
}

// The agent's standard streams as pipes, relayed to one end of a socket pair that the gRPC client
// takes as its connection.
class StdioAgent {
 public:
  StdioAgent() {
    int pair[2], in[2], out[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    process_ = std::make_unique<AgentProcess>(std::vector<std::string>{Deliverable(), "grpc-server"}, in[0], out[1], kWine);
    ::close(in[0]);
    ::close(out[1]);
    client_ = pair[0];
    relay_in_ = std::thread([from = pair[1], to = in[1]] { Relay(from, to, true); });
    relay_out_ = std::thread([from = out[0], to = ::dup(pair[1])] { Relay(from, to, false); });
  }
  ~StdioAgent() {
    if (client_ >= 0) ::close(client_);
    relay_in_.join();
    process_.reset();
    relay_out_.join();
  }
  int client() const { return client_; }
  int Release() { return std::exchange(client_, -1); }
  AgentProcess& process() { return *process_; }

 private:
  // Copies until the source ends; the socket's sending side is shut when the agent's output ends.
  static void Relay(int from, int to, bool from_socket) {
    char buffer[16384];
    for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) {
      if (::write(to, buffer, static_cast<std::size_t>(n)) != n) break;
    }
    if (!from_socket) ::shutdown(to, SHUT_WR);
    ::close(from);
    ::close(to);
  }
  std::unique_ptr<AgentProcess> process_;
  int client_ = -1;
  std::thread relay_in_, relay_out_;
};

TEST(WindowsAgent, ServesItsStandardStreamsAfterTheTransportOffer) {
  SKIP_WITHOUT_WINE();
  StdioAgent agent;
  EXPECT_EQ(ReadExactly(agent.client(), 16, 60s), "stdio,vsock,tcp|") << agent.process().Log();
  WriteAllTo(agent.client(), std::string(1, '\0'));
  {
    auto stub = StubOn(grpc::CreateInsecureChannelFromFd("stdio", agent.Release()));
    ombrix_grpc::TestResponse response;
    const grpc::Status status = CallTest(*stub, "over stdio", response);
    ASSERT_TRUE(status.ok()) << status.error_message() << agent.process().Log();
    EXPECT_EQ(response.response_data(), "over stdio");
  }
  // The client's end is gone: the agent shuts down by itself.
  EXPECT_EQ(agent.process().WaitFor(60s), 0) << agent.process().Log();
}

// A client creates a launcher, a command runs it (through the command interpreter, as a user would),
// and the client takes the command over: its arguments and input arrive, the client's output and
// exit code reach the command.
TEST(WindowsAgent, ExternalCommandRunsThroughTheBridgeEndToEnd) {
  SKIP_WITHOUT_WINE();
  TlsAgent tls;
  ASSERT_GT(tls.agent().port(), 0) << tls.agent().process().Log();
  auto stub = tls.Stub();
  grpc::ClientContext create_context;
  Prepare(create_context);
  ombrix_grpc::CreateExternalCliRequest create;
  create.set_file_prefix("probe");
  auto events = stub->CreateExternalCli(&create_context, create);
  ombrix_grpc::ExternalCliEvent event;
  ASSERT_TRUE(events->Read(&event)) << tls.agent().process().Log();
  if (event.created().result_case() == ombrix_grpc::CreateExternalCliResult::RESULT_NOT_SET)
    FAIL() << "no launcher: " << event.DebugString() << tls.agent().process().Log();
  ASSERT_EQ(event.created().result_case(), ombrix_grpc::CreateExternalCliResult::kCreatedPath)
      << event.DebugString() << tls.agent().process().Log();
  const std::string launcher = event.created().created_path().path();
  EXPECT_THAT(launcher, ::testing::EndsWith(".cmd"));

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  AgentProcess command({"cmd", "/c", launcher, "one", "two words"}, in[0], out[1], kWine);
  ::close(in[0]);
  ::close(out[1]);
  WriteAllTo(in[1], "typed input");
  ::close(in[1]);

  ASSERT_TRUE(events->Read(&event)) << command.Log() << tls.agent().process().Log();
  ASSERT_TRUE(event.has_launch()) << event.DebugString();
  EXPECT_THAT(event.launch().args(), ::testing::ElementsAre("one", "two words"));
  EXPECT_THAT(event.launch().exe_name().path(), ::testing::EndsWith(".exe"));

  grpc::ClientContext attach_context;
  Prepare(attach_context);
  auto attached = stub->AttachToExternalCli(&attach_context);
  ombrix_grpc::MessageToExternalCli attach;
  attach.mutable_attach()->set_pid(event.launch().pid().pid());
  ASSERT_TRUE(attached->Write(attach));
  std::string input;
  bool ended = false;
  for (ombrix_grpc::ExternalCliStdin in_message; !ended && attached->Read(&in_message);) {
    if (in_message.has_stdin_eof()) ended = true;
    input += in_message.stdin();
  }
  EXPECT_TRUE(ended) << attached->Finish().error_message();
  EXPECT_EQ(input, "typed input");
  for (const auto& [kind, text] : std::vector<std::pair<int, std::string>>{{1, "to stdout"}, {2, "to stderr"}}) {
    ombrix_grpc::MessageToExternalCli message;
    if (kind == 1) message.set_stdout(text);
    else message.set_stderr(text);
    ASSERT_TRUE(attached->Write(message));
  }
  ombrix_grpc::MessageToExternalCli exit;
  exit.set_exit_code(3);
  ASSERT_TRUE(attached->Write(exit));
  EXPECT_EQ(ReadExactly(out[0], 9, 60s), "to stdout");
  EXPECT_EQ(command.WaitFor(60s), 3) << command.Log();
  EXPECT_THAT(command.Log(), HasSubstr("to stderr"));
  ::close(out[0]);
  attached->WritesDone();
  create_context.TryCancel();
}

// A scratch directory of this machine, seen by the agent through drive Z.
class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("windows-agent-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string Agent(const std::string& name = "") const { return WindowsPathOf(name.empty() ? path_ : path_ / name); }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

TEST(WindowsAgent, AnswersInformationAndFileMethods) {
  SKIP_WITHOUT_WINE();
  TlsAgent tls;
  ASSERT_GT(tls.agent().port(), 0) << tls.agent().process().Log();
  auto stub = tls.Stub();
  {
    grpc::ClientContext context;
    Prepare(context);
    ombrix_grpc::OmbrixInfoResponse info;
    const grpc::Status status = stub->OmbrixInfo(&context, google::protobuf::Empty(), &info);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(info.architecture(), "x86_64");
    EXPECT_THAT(info.build_info().version(), HasSubstr(", built at "));
    EXPECT_THAT(info.path_to_binary().path(), ::testing::EndsWith(".exe"));
  }
  Scratch scratch;
  WriteFile((scratch.path() / "given.txt").string(), "twelve bytes");
  fs::create_directories(scratch.path() / "inner");

  const auto stat = StatPath(*stub, scratch.Agent("given.txt"));
  ASSERT_TRUE(stat.has_fileinfo()) << stat.DebugString();
  EXPECT_EQ(stat.fileinfo().size(), 12u);
  EXPECT_FALSE(StatPath(*stub, scratch.Agent("absent.txt")).has_fileinfo());

  {
    grpc::ClientContext context;
    Prepare(context);
    ombrix_grpc::ListDirectoryRequest request;
    request.mutable_path()->set_path(scratch.Agent());
    auto reader = stub->ListDirectory(&context, request);
    std::set<std::string> names;
    for (ombrix_grpc::DirectoryListing listing; reader->Read(&listing);)
      for (const auto& name : listing.names()) names.insert(name);
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(names, (std::set<std::string>{"given.txt", "inner"}));
  }

  // Written through an opened file, read back through another.
  const auto written = Open(*stub, ForWriting(scratch.Agent("made.bin"), 1));
  ASSERT_TRUE(written.has_opened_file_id()) << written.DebugString();
  const std::string bytes = Pattern(70000);
  EXPECT_EQ(Write(*stub, written.opened_file_id(), bytes).byteswritten(), bytes.size());
  Close(*stub, written.opened_file_id());
  EXPECT_EQ(ReadWhole((scratch.path() / "made.bin").string()), bytes);
  const auto reading = Open(*stub, ReadOnly(scratch.Agent("made.bin")));
  ASSERT_TRUE(reading.has_opened_file_id()) << reading.DebugString();
  EXPECT_EQ(Read(*stub, reading.opened_file_id(), 5, 2).data(), bytes.substr(2, 5));
  Close(*stub, reading.opened_file_id());

  // Directories made, entries moved and deleted.
  ombrix_grpc::CreateDirectoryRequest mkdir;
  mkdir.mutable_dir_path()->set_path(scratch.Agent("new"));
  auto made = Call(&ombrix_grpc::OmbrixGrpc::Stub::CreateDirectory, *stub, mkdir);
  EXPECT_TRUE(made.has_successful()) << made.DebugString();
  EXPECT_TRUE(Call(&ombrix_grpc::OmbrixGrpc::Stub::CreateDirectory, *stub, mkdir).has_diralreadyexists());
  ombrix_grpc::MoveRequest move;
  move.mutable_source()->set_path(scratch.Agent("given.txt"));
  move.mutable_target()->set_path(scratch.Agent("new\\moved.txt"));
  move.mutable_donotreplace();
  EXPECT_TRUE(Call(&ombrix_grpc::OmbrixGrpc::Stub::MoveEntry, *stub, move).has_successful());
  EXPECT_EQ(ReadWhole((scratch.path() / "new" / "moved.txt").string()), "twelve bytes");
  ombrix_grpc::DeleteRequest remove;
  remove.mutable_path()->set_path(scratch.Agent("new"));
  EXPECT_TRUE(Call(&ombrix_grpc::OmbrixGrpc::Stub::Delete, *stub, remove).has_dirnotempty());
  remove.set_recursive(true);
  EXPECT_TRUE(Call(&ombrix_grpc::OmbrixGrpc::Stub::Delete, *stub, remove).has_successful());
  EXPECT_FALSE(fs::exists(scratch.path() / "new"));
  EXPECT_TRUE(Call(&ombrix_grpc::OmbrixGrpc::Stub::Delete, *stub, remove).has_doesnotexist());
}

TEST(WindowsAgent, RunsProcessesWithPipesAndWithAPseudoTerminal) {
  SKIP_WITHOUT_WINE();
  TlsAgent tls;
  ASSERT_GT(tls.agent().port(), 0) << tls.agent().process().Log();
  auto stub = tls.Stub();
  {
    // The command interpreter echoes its input's lines and ends with the code asked.
    RunningProcess process(*stub, Launch({"cmd.exe", "/c", "more & exit /b 7"}));
    ASSERT_GT(process.pid(), 0) << (process.failure() ? process.failure()->DebugString() : "") << tls.agent().process().Log();
    AttachedOutput out(*stub, process.pid(), false);
    process.Send("piped line\r\n");
    process.SendEof();
    EXPECT_THAT(out.ReadAll(), HasSubstr("piped line"));
    const auto exit = process.Exit();
    EXPECT_EQ(exit.code(), 7) << exit.DebugString();
  }
  {
    RunningProcess process(*stub, Launch({"cmd.exe", "/c", "echo on a console"}, PtySize{}));
    ASSERT_GT(process.pid(), 0) << (process.failure() ? process.failure()->DebugString() : "") << tls.agent().process().Log();
    AttachedOutput out(*stub, process.pid(), false);
    const auto exit = process.Exit();
    EXPECT_EQ(exit.code(), 0) << exit.DebugString();
    const std::string seen = out.ReadAll();
    if (seen.find("on a console") == std::string::npos)
      GTEST_SKIP() << "Wine's pseudo console passes none of the child's output through its pipe (saw \"" << seen << "\")";
  }
}

TEST(WindowsAgent, ReadsTheEnvironmentSearchesAndWatches) {
  SKIP_WITHOUT_WINE();
  TlsAgent tls;
  ASSERT_GT(tls.agent().port(), 0) << tls.agent().process().Log();
  auto stub = tls.Stub();
  {
    ombrix_grpc::GetEnvVariablesRequest request;
    request.mutable_minimal();
    const auto response = Call(&ombrix_grpc::OmbrixGrpc::Stub::GetEnvVariables, *stub, request);
    ASSERT_TRUE(response.has_success()) << response.DebugString();
    bool has_system_root = false;
    for (const auto& variable : response.success().variables())
      if (variable.rfind("SystemRoot=", 0) == 0) has_system_root = true;
    EXPECT_TRUE(has_system_root) << response.DebugString();
  }
  Scratch scratch;
  WriteFile((scratch.path() / "a.txt").string(), "needle in here\n");
  WriteFile((scratch.path() / "b.txt").string(), "nothing\n");
  {
    grpc::ClientContext context;
    Prepare(context);
    ombrix_grpc::SearchRequest request;
    request.add_roots()->set_path(scratch.Agent());
    request.mutable_content()->set_query("needle");
    auto reader = stub->Search(&context, request);
    std::vector<std::string> matched;
    for (ombrix_grpc::SearchResult result; reader->Read(&result);)
      for (const auto& match : result.matches()) matched.push_back(match.path().path());
    const grpc::Status status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_THAT(matched[0], ::testing::EndsWith("a.txt"));
  }
  {
    grpc::ClientContext watch_context;
    Prepare(watch_context);
    auto changes = stub->WatchChanges(&watch_context, google::protobuf::Empty());
    ombrix_grpc::WatchRequest request;
    auto* root = request.add_requests();
    root->mutable_path()->set_path(scratch.Agent());
    root->set_recursive(true);
    const auto watched = Call(&ombrix_grpc::OmbrixGrpc::Stub::AddWatchRoots, *stub, request);
    ASSERT_TRUE(watched.success());
    WriteFile((scratch.path() / "appeared.txt").string(), "x");
    bool seen = false;
    for (ombrix_grpc::WatchEvent event; !seen && changes->Read(&event);)
      seen = event.has_change() && event.change().path().path().find("appeared.txt") != std::string::npos;
    EXPECT_TRUE(seen) << tls.agent().process().Log();
    watch_context.TryCancel();
  }
}

// This machine's path of a path the agent gives: drive Z is the root, drive C the prefix's own.
fs::path LinuxPathOf(std::string windows_path) {
  std::string root;
  if (windows_path.rfind("C:", 0) == 0) root = std::string(OMBRIX_WINE_PREFIX) + "/drive_c";
  else EXPECT_EQ(windows_path.rfind("Z:", 0), 0u) << windows_path;
  windows_path.erase(0, 2);
  for (char& c : windows_path)
    if (c == '\\') c = '/';
  return root + windows_path;
}

// An exact-name launcher sits in a directory of its own and holds the two lines that start the
// agent's client; once deleted, its pipe is gone: a run of the client then fails to connect.
TEST(WindowsAgent, ExactNameLaunchersAndTheirDeletion) {
  SKIP_WITHOUT_WINE();
  TlsAgent tls;
  ASSERT_GT(tls.agent().port(), 0) << tls.agent().process().Log();
  auto stub = tls.Stub();
  grpc::ClientContext context;
  Prepare(context);
  ombrix_grpc::CreateExternalCliRequest create;
  create.set_file_prefix("a-prefix-longer-than-ten");
  create.set_exact_name("tool.cmd");
  auto events = stub->CreateExternalCli(&context, create);
  ombrix_grpc::ExternalCliEvent event;
  ASSERT_TRUE(events->Read(&event));
  ASSERT_EQ(event.created().result_case(), ombrix_grpc::CreateExternalCliResult::kCreatedPath) << event.DebugString();
  const std::string launcher = event.created().created_path().path();
  const fs::path file = LinuxPathOf(launcher);
  EXPECT_EQ(file.filename(), "tool.cmd");
  EXPECT_EQ(file.parent_path().filename().string().rfind("a-prefix-l-", 0), 0u) << launcher;
  EXPECT_EQ(file.parent_path().filename().string().size(), 11u + 8u) << launcher;
  const std::string content = ReadWhole(file.string());
  EXPECT_EQ(content.rfind("@echo off\r\n\"", 0), 0u) << content;
  EXPECT_THAT(content, ::testing::EndsWith("ombrix-x86_64-pc-windows-gnu-release.exe\" external-cli \"" + launcher + "\" %*\r\n"));

  ombrix_grpc::Path path;
  path.set_path(launcher);
  EXPECT_TRUE(Call(&ombrix_grpc::OmbrixGrpc::Stub::DeleteExternalCli, *stub, path).has_success());
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_TRUE(Call(&ombrix_grpc::OmbrixGrpc::Stub::DeleteExternalCli, *stub, path).has_other());
  // The listener ends with the launcher: the creating call's stream ends too.
  EXPECT_FALSE(events->Read(&event)) << event.DebugString();
  const RunResult late = RunAgent({"external-cli", launcher});
  EXPECT_EQ(late.status, 76) << late.err << tls.agent().process().Log();
  EXPECT_THAT(late.err, HasSubstr("Could not connect to main ombrix instance through named pipe \\\\.\\pipe\\ombrix-cli-tool"));
}

// Local sockets have no Windows form: the call fails at once, and no file is made.
TEST(WindowsAgent, RefusesLocalSocketListening) {
  SKIP_WITHOUT_WINE();
  TlsAgent tls;
  ASSERT_GT(tls.agent().port(), 0) << tls.agent().process().Log();
  auto stub = tls.Stub();
  Scratch scratch;
  grpc::ClientContext context;
  Prepare(context);
  auto call = stub->ListenOnUnixSocket(&context);
  ombrix_grpc::ListenOnUnixSocketIn start;
  start.set_startlisteningonfixedpath(scratch.Agent("agent.sock"));
  ASSERT_TRUE(call->Write(start));
  call->WritesDone();
  for (ombrix_grpc::ListenOnUnixSocketOut out; call->Read(&out);) EXPECT_FALSE(out.has_listeningstarted());
  const grpc::Status status = call->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(status.error_message(), HasSubstr("unix sockets are not supported on Windows"));
  EXPECT_FALSE(fs::exists(scratch.path() / "agent.sock"));
}

}  // namespace
}  // namespace testing_support
