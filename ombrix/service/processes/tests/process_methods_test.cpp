// The process methods in the `ombrix` program itself, over loopback TCP with a gRPC C++ client:
// starting programs with and without a pseudo-terminal, their input, output and exit status, the
// terminal size, signals, the life of a process record, and ending processes by pid.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

#include "process_calls.h"
#include "runtime_fixture.h"

namespace {

using namespace testing_support;

class ProcessMethods : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<Stub> stub_ = StubTo(agent_.port());
};

const Launch kReadEchoExit({"sh", "-c", "read x; echo $x; exit 3"});

TEST_F(ProcessMethods, StandardInputOutputAndExitCodeWithAndWithoutTerminal) {
  struct Case {
    std::optional<PtySize> pty;
    std::string output;
  } cases[] = {{std::nullopt, "hello\n"}, {PtySize{24, 80, false}, "hello\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pty ? "pty" : "pipes");
    Launch launch = kReadEchoExit;
    launch.pty = c.pty;
    RunningProcess process(*stub_, launch);
    ASSERT_GT(process.pid(), 0);
    process.Send("hel");
    process.Send("lo\n");
    AttachedOutput out(*stub_, process.pid(), false);
    EXPECT_EQ(out.ReadAll(), c.output);
    EXPECT_TRUE(out.saw_eof());
    EXPECT_TRUE(out.Finish().ok());
    // A terminal child has no separate standard error: one eof at once.
    AttachedOutput err(*stub_, process.pid(), true);
    EXPECT_EQ(err.ReadAll(), "");
    EXPECT_TRUE(err.saw_eof());
    auto exit = process.Exit();
    ASSERT_TRUE(exit.has_code());
    EXPECT_EQ(exit.code(), 3);
  }
}

TEST_F(ProcessMethods, EndOfInputAndStandardErrorRedirection) {
  struct Case {
    std::optional<bool> redirect;
    std::string out;
    std::string err;
  } cases[] = {{std::nullopt, "in:abc\n", "to-err\n"}, {false, "in:abc\n", "to-err\n"}, {true, "in:abc\nto-err\n", ""}};
  for (const auto& c : cases) {
    Launch launch({"sh", "-c", "x=$(cat); echo in:$x; echo to-err >&2"});
    launch.redirect_stderr = c.redirect;
    RunningProcess process(*stub_, launch);
    process.Send("abc");
    process.SendEof();
    EXPECT_EQ(process.Exit().code(), 0);
    AttachedOutput out(*stub_, process.pid(), false);
    EXPECT_EQ(out.ReadAll(), c.out);
    AttachedOutput err(*stub_, process.pid(), true);
    EXPECT_EQ(err.ReadAll(), c.err);
  }
}

// Input after the end of input is dropped, and a second end of input changes nothing; both are
// reported. The child waits on a named pipe until the agent has logged them.
TEST_F(ProcessMethods, InputAfterTheEndOfInputIsDropped) {
  TempDir dir;
  const std::string go = dir / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  RunningProcess process(*stub_, Launch({"sh", "-c", "x=$(cat); echo \"in:$x\"; read y < \"$1\"; echo \"y:$y\"", "sh", go}));
  ASSERT_GT(process.pid(), 0);
  process.Send("abc");
  process.SendEof();
  AttachedOutput out(*stub_, process.pid(), false);
  EXPECT_EQ(out.ReadUntil("in:abc\n"), "in:abc\n");
  process.Send("late");
  process.SendEof();
  EXPECT_TRUE(agent_.process().AwaitLog("Attempt to write into closed stdin")) << agent_.Log();
  EXPECT_TRUE(agent_.process().AwaitLog("Attempt to close already closed stdin")) << agent_.Log();
  {
    std::ofstream release(go);
    release << "go\n";
  }
  EXPECT_EQ(process.Exit().code(), 0);
  EXPECT_EQ(out.ReadAll(), "y:go\n");
}

TEST_F(ProcessMethods, EnvironmentAndWorkingDirectoryOfTheChild) {
  Launch launch = Launch({"sh", "-c", "echo $OMBRIX_GIVEN:$(pwd)"}).In("/tmp");
  launch.env = {{"OMBRIX_GIVEN", "given"}};
  RunningProcess process(*stub_, launch);
  AttachedOutput out(*stub_, process.pid(), false);
  EXPECT_EQ(out.ReadAll(), "given:/tmp\n");
}

TEST_F(ProcessMethods, RefusedStartsAndFailedStarts) {
  auto first_message_refused = [&](auto write_first) {
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    auto stream = stub_->StartProcess(&context);
    write_first(*stream);
    stream->WritesDone();
    ombrix_grpc::MessageFromProcess message;
    EXPECT_FALSE(stream->Read(&message));
    return stream->Finish();
  };
  auto stdin_first = first_message_refused([](ProcessStream& stream) {
    ombrix_grpc::MessageToProcess message;
    message.set_stdin("data");
    stream.Write(message);
  });
  EXPECT_EQ(stdin_first.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(stdin_first.error_message(), "Expected StartProcessRequest, got something different");
  auto nothing_first = first_message_refused([](ProcessStream&) {});
  EXPECT_EQ(nothing_first.error_message(), "Expected StartProcessRequest, got something different");
  auto empty_argv = first_message_refused([](ProcessStream& stream) {
    ombrix_grpc::MessageToProcess message;
    message.mutable_startprocess();
    stream.Write(message);
  });
  EXPECT_EQ(empty_argv.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(empty_argv.error_message(), "empty argv");

  // A start that fails is answered on the stream, with the chain of causes.
  struct Case {
    Launch launch;
    std::string message;
  } cases[] = {
      {Launch({"/no/such/program", "a"}),
       "Couldn't run In \"[not set]\" execute /no/such/program a: 2: Child process \"/no/such/program\" didn't reach "
       "exec(): exec() failed: No such file or directory (os error 2)"},
      {Launch({"no-such-program-anywhere"}),
       "Couldn't run In \"[not set]\" execute no-such-program-anywhere: 2: Child process \"no-such-program-anywhere\" "
       "didn't reach exec(): exec() failed: No such file or directory (os error 2)"},
      {Launch({"true"}).In("/no/such/dir"),
       "Couldn't run In \"/no/such/dir\" execute true: 2: Child process \"true\" didn't reach exec(): Unable to set "
       "working directory: Some(\"/no/such/dir\"): No such file or directory (os error 2)"},
      {Launch({"sh", std::string("a\0b", 3)}),
       "Couldn't run In \"[not set]\" execute sh " + std::string("a\0b", 3) +
           ": 0: Argument string cannot contain 0 byte: nul byte found in provided data at position: 1"},
  };
  for (const auto& c : cases) {
    RunningProcess process(*stub_, c.launch);
    ASSERT_TRUE(process.failure().has_value()) << c.message;
    EXPECT_EQ(process.failure()->message(), c.message);
  }
}

TEST_F(ProcessMethods, ResizeIsSeenByTheTerminal) {
  Launch launch({"sh", "-c", "stty size; read x; stty size"}, PtySize{24, 80, false});
  RunningProcess process(*stub_, launch);
  AttachedOutput out(*stub_, process.pid(), false);
  EXPECT_EQ(out.ReadUntil("\n"), "24 80\r\n");

  auto resize = [&](std::optional<std::int64_t> pid, std::uint32_t rows, std::uint32_t columns,
                    ombrix_grpc::ResizePtyResponse* response) {
    ombrix_grpc::ResizePtyRequest request;
    if (pid) request.mutable_pid()->set_pid(*pid);
    request.set_rows(rows);
    request.set_columns(columns);
    return Unary(*stub_, &Stub::ResizePty, request, *response);
  };
  ombrix_grpc::ResizePtyResponse response;
  ASSERT_TRUE(resize(process.pid(), 50, 132, &response).ok());
  EXPECT_TRUE(response.ok());
  process.Send("\n");
  EXPECT_EQ(out.ReadAll(), "50 132\r\n");
  EXPECT_EQ(process.Exit().code(), 0);

  struct Refusal {
    std::optional<std::int64_t> pid;
    std::uint32_t rows, columns;
    std::string message;
  } refusals[] = {{std::nullopt, 70000, 70000, "Required argument: pid"},
                  {1, 10, 65536, "Wrong columns 65536"},
                  {1, 65536, 65536, "Wrong columns 65536"},
                  {1, 65536, 10, "Wrong rows 65536"}};
  for (const auto& r : refusals) {
    auto status = resize(r.pid, r.rows, r.columns, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), r.message);
  }
  ASSERT_TRUE(resize(0, 10, 10, &response).ok());
  EXPECT_TRUE(response.unknownpid());
  RunningProcess piped(*stub_, {{"cat"}});
  ASSERT_TRUE(resize(piped.pid(), 10, 10, &response).ok());
  EXPECT_TRUE(response.nopty());
  piped.SendEof();
  EXPECT_EQ(piped.Exit().code(), 0);
}

TEST_F(ProcessMethods, SignalsAndTerminationAsTable) {
  enum class Call { kInterrupt, kKill, kSignal };
  struct Case {
    Call call;
    std::int32_t value;
    std::string signal;
  } cases[] = {{Call::kInterrupt, 0, "SIGINT"},  {Call::kKill, 0, "SIGKILL"},   {Call::kSignal, 15, "SIGTERM"},
               {Call::kSignal, 0, "SIGHUP"},     {Call::kSignal, 30, "SIGSYS"}, {Call::kSignal, 9, "SIGKILL"},
               {Call::kSignal, 10, "SIGUSR1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    RunningProcess process(*stub_, {{"sleep", "100"}});
    grpc::Status status = c.call == Call::kInterrupt ? InterruptProcess(*stub_, process.pid())
                          : c.call == Call::kKill    ? KillProcess(*stub_, process.pid())
                                                     : SendSignal(*stub_, process.pid(), c.value);
    EXPECT_TRUE(status.ok()) << status.error_message();
    auto exit = process.Exit();
    EXPECT_EQ(exit.signal(), c.signal);
  }

  RunningProcess live(*stub_, {{"sleep", "100"}});
  for (std::int32_t refused : {1, 16, 31, 64, -1}) {
    auto status = SendSignal(*stub_, live.pid(), refused);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refused;
    EXPECT_EQ(status.error_message(), "Wrong signal");
  }
  struct Unknown {
    grpc::Status status;
    std::string message;
  } unknown[] = {{KillProcess(*stub_, 0), "Failed to kill 0: UnknownPid"},
                 {InterruptProcess(*stub_, -5), "Failed to interrupt -5: UnknownPid"},
                 {SendSignal(*stub_, 12345678, 10), "Failed to terminate 12345678: UnknownPid"},
                 {SendSignal(*stub_, -1, 9), "Failed to terminate -1: UnknownPid"}};
  for (const auto& u : unknown) {
    EXPECT_EQ(u.status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(u.status.error_message(), u.message);
  }
  EXPECT_TRUE(KillProcess(*stub_, live.pid()).ok());
  EXPECT_EQ(live.Exit().signal(), "SIGKILL");
}

TEST_F(ProcessMethods, SignalsReachTheWholeProcessGroup) {
  RunningProcess process(
      *stub_, {{"sh", "-c", "(trap 'echo sub-term; exit 0' TERM; echo ready; while :; do sleep 0.1; done) & wait"}});
  AttachedOutput out(*stub_, process.pid(), false);
  EXPECT_EQ(out.ReadUntil("\n"), "ready\n");
  EXPECT_TRUE(SendSignal(*stub_, process.pid(), 15).ok());
  EXPECT_EQ(process.Exit().signal(), "SIGTERM");
  EXPECT_EQ(out.ReadAll(), "sub-term\n");
}

TEST_F(ProcessMethods, RecordStaysUntilBothOutputsAreAttached) {
  RunningProcess process(*stub_, {{"sh", "-c", "printf 12345"}});
  EXPECT_EQ(process.Exit().code(), 0);
  // Exited, its outputs not attached: the record is there, its requests refused.
  auto exited = KillProcess(*stub_, process.pid());
  EXPECT_EQ(exited.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(exited.error_message(), "Failed to kill " + std::to_string(process.pid()) + ": ProcessExited");

  AttachedOutput out(*stub_, process.pid(), false);
  EXPECT_EQ(out.ReadAll(), "12345");
  EXPECT_EQ(out.sizes(), std::vector<std::size_t>{5});
  AttachedOutput again(*stub_, process.pid(), false);
  EXPECT_FALSE(again.Next());
  auto twice = again.Finish();
  EXPECT_EQ(twice.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(twice.error_message(), "output Stdout of process " + std::to_string(process.pid()) + " is already attached");

  AttachedOutput err(*stub_, process.pid(), true);
  EXPECT_EQ(err.ReadAll(), "");
  // Both attached: the supervision task removes the record; until then requests see ProcessExited.
  std::string message;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    message = KillProcess(*stub_, process.pid()).error_message();
    if (message.ends_with("UnknownPid")) break;
    ASSERT_TRUE(message.ends_with("ProcessExited")) << message;
  }
  EXPECT_EQ(message, "Failed to kill " + std::to_string(process.pid()) + ": UnknownPid");
  AttachedOutput gone(*stub_, process.pid(), false);
  EXPECT_FALSE(gone.Next());
  auto missing = gone.Finish();
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "process " + std::to_string(process.pid()) + " is not found");
}

TEST_F(ProcessMethods, LargeOutputComesInBoundedChunksInOrder) {
  RunningProcess process(*stub_, {{"sh", "-c", "seq 1 30000"}});
  AttachedOutput out(*stub_, process.pid(), false);
  std::string expected;
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(out.ReadAll(), expected);
  for (auto size : out.sizes()) EXPECT_LE(size, 34816u);
  EXPECT_GT(out.sizes().size(), 1u);
  EXPECT_EQ(process.Exit().code(), 0);
}

TEST_F(ProcessMethods, RetriedKillProcessKillsOnce) {
  RunningProcess process(*stub_, {{"sleep", "100"}});
  EXPECT_TRUE(KillProcess(*stub_, process.pid(), 4242).ok());
  EXPECT_EQ(process.Exit().signal(), "SIGKILL");
  // The retry is answered from the first call's outcome; a fresh call sees the process gone.
  EXPECT_TRUE(KillProcess(*stub_, process.pid(), 4242).ok());
  auto fresh = KillProcess(*stub_, process.pid(), 4243);
  EXPECT_EQ(fresh.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(ProcessMethods, ListingAndInformationOfAStartedChild) {
  RunningProcess process(*stub_, {{"sleep", "100", "1"}});
  const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();

  auto info_of = [&](std::int64_t pid) {
    ombrix_grpc::GetProcessInfoRequest request;
    request.set_pid(pid);
    ombrix_grpc::GetProcessInfoResponse info;
    EXPECT_TRUE(Unary(*stub_, &Stub::GetProcessInfo, request, info).ok());
    return info;
  };
  auto arguments_of = [&](std::int64_t pid) {
    ombrix_grpc::GetProcessArgumentsRequest request;
    request.set_pid(pid);
    ombrix_grpc::GetProcessArgumentsResponse arguments;
    EXPECT_TRUE(Unary(*stub_, &Stub::GetProcessArguments, request, arguments).ok());
    return arguments;
  };
  const auto info = info_of(process.pid());
  ASSERT_TRUE(info.has_process());
  EXPECT_EQ(info.process().pid(), process.pid());
  EXPECT_TRUE(info.process().executable().ends_with("/sleep")) << info.process().executable();
  EXPECT_EQ(info.process().user(), getpwuid(geteuid())->pw_name);
  EXPECT_LE(static_cast<std::int64_t>(info.process().start_epoch_ms()), before_ms + 1000);
  EXPECT_GE(static_cast<std::int64_t>(info.process().start_epoch_ms()), before_ms - 60000);
  const std::int64_t agent_pid = info.process().parent_pid();

  const auto args = arguments_of(process.pid());
  ASSERT_TRUE(args.has_arguments());
  EXPECT_EQ(std::vector<std::string>(args.arguments().arguments().begin(), args.arguments().arguments().end()),
            (std::vector<std::string>{"100", "1"}));

  ombrix_grpc::ProcessList list;
  ASSERT_TRUE(Unary(*stub_, &Stub::ListProcesses, google::protobuf::Empty(), list).ok());
  int child_entries = 0, agent_entries = 0;
  for (const auto& entry : list.processes()) {
    child_entries += entry.pid() == process.pid();
    agent_entries += entry.pid() == agent_pid;
  }
  EXPECT_EQ(child_entries, 1);
  EXPECT_EQ(agent_entries, 1);

  for (std::int64_t nobody : {std::int64_t{-1}, std::int64_t{4294967296}}) {
    EXPECT_FALSE(info_of(nobody).has_process()) << nobody;
    EXPECT_TRUE(arguments_of(nobody).has_nosuchprocess()) << nobody;
  }
  EXPECT_TRUE(KillProcess(*stub_, process.pid()).ok());
  process.Exit();
}

TEST_F(ProcessMethods, EndingProcessesByPid) {
  auto kill_by_pid = [&](std::int64_t pid) {
    ombrix_grpc::KillProcessByPidRequest request;
    request.set_pid(pid);
    ombrix_grpc::KillProcessByPidResponse response;
    EXPECT_TRUE(Unary(*stub_, &Stub::KillProcessByPid, request, response).ok());
    return response.delivered();
  };
  auto terminate_by_pid = [&](std::int64_t pid) {
    ombrix_grpc::TerminateProcessByPidRequest request;
    request.set_pid(pid);
    ombrix_grpc::TerminateProcessByPidResponse response;
    EXPECT_TRUE(Unary(*stub_, &Stub::TerminateProcessByPid, request, response).ok());
    EXPECT_TRUE(response.has_delivered());
    return response.delivered();
  };
  // None of these may reach kill(): 0 and -1 would signal a group or every process of the user.
  for (std::int64_t refused : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-12345}, std::int64_t{4294967295},
                               std::int64_t{2147483648}, std::int64_t{4294967296}, std::int64_t{2147483647}}) {
    EXPECT_FALSE(kill_by_pid(refused)) << refused;
    EXPECT_FALSE(terminate_by_pid(refused)) << refused;
  }
  RunningProcess terminated(*stub_, {{"sleep", "100"}});
  EXPECT_TRUE(terminate_by_pid(terminated.pid()));
  EXPECT_EQ(terminated.Exit().signal(), "SIGTERM");
  RunningProcess ignoring(*stub_, {{"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}});
  AttachedOutput out(*stub_, ignoring.pid(), false);
  EXPECT_EQ(out.ReadUntil("\n"), "ready\n");
  EXPECT_TRUE(terminate_by_pid(ignoring.pid()));
  EXPECT_TRUE(kill_by_pid(ignoring.pid()));
  EXPECT_EQ(ignoring.Exit().signal(), "SIGKILL");
}

}  // namespace
