// The process service of the Windows build under Wine, on the agent's runtime: children with pipes
// and with a pseudo console, their input, output and exit codes, kill, interruption and the refused
// signals, the terminal size, ending processes by pid, and the user's environment and login shell.
// The test program doubles as the agent's `print-env` when PowerShell starts it so.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "kernel/base/native_text.h"
#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/testing/captured_log.h"
#include "ombrix/service/processes/process_service.h"
#include "ombrix/windows/wide_text.h"
// After Asio, which needs winsock2.h before windows.h.
#include "ombrix/windows/win32/windows_headers.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace {

namespace asio = boost::asio;
namespace pr = ombrix::protocol;
using namespace ombrix::service;
using namespace ombrix::service::processes;
using ombrix::lifecycle::AgentRuntime;
using ombrix::logging::testing::CapturedLog;
using ombrix::transport::ShutdownSignal;
using ombrix::transport::StatusCode;

constexpr const char* kMarker = "OMBRIX_WINDOWS_TEST_MARKER";

// Started by PowerShell as "<this program> print-env --print0 --header <boundary>": what the agent's
// print-env prints (the boundary, then each variable NUL-ended after an empty record), and nothing else.
const bool kServesPrintEnv = [] {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  const bool asked = words != nullptr && count == 5 && std::wstring(words[1]) == L"print-env";
  if (asked) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::wstring boundary = words[4];
    std::fwrite(std::string(boundary.begin(), boundary.end()).c_str(), 1, boundary.size(), stdout);
    std::fputc('\0', stdout);
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring text(entry);
      std::fwrite(std::string(text.begin(), text.end()).c_str(), 1, text.size(), stdout);
      std::fputc('\0', stdout);
    }
    std::fflush(stdout);
    ExitProcess(0);
  }
  if (words != nullptr) LocalFree(words);
  return asked;
}();

// A case's reason to skip, found out inside the agent's runtime, where GTEST_SKIP cannot return.
using SkipReason = std::optional<std::string>;

void RunOnAgent(std::function<asio::awaitable<void>()> body) {
  AgentRuntime runtime(2);
  runtime.BlockOn(body());
}

spawning::Command Cmd(const std::string& script) { return {"cmd", {"/c", script}, std::nullopt, spawning::EnvPolicy::Inherit()}; }

struct Finished {
  std::string output, error;
  std::optional<pr::ExitStatus> exit;
};

asio::awaitable<std::string> ReadAll(ProcessService& service, OmbrixPid pid, OutputKind kind) {
  auto attached = co_await service.AttachOutput(pid, kind);
  EXPECT_TRUE(attached.ok());
  std::string text;
  if (!attached.ok()) co_return text;
  while (auto item = co_await attached.value().Next()) {
    auto* message = std::get_if<pr::ProcessOutput>(&*item);
    if (message == nullptr) break;
    auto* data = std::get_if<pr::ProcessOutput::Data>(&message->output);
    if (data == nullptr) break;  // the end of the output
    text.append(data->value.begin(), data->value.end());
  }
  co_return text;
}

asio::awaitable<void> Send(handlers::StartedProcess& started, std::optional<std::string> data) {
  handlers::ProcessInput item = handlers::EndOfInput{};
  if (data) item = std::make_shared<const pr::Bytes>(data->begin(), data->end());
  EXPECT_TRUE(co_await started.input->Send(std::move(item)));
}

// Both outputs to their ends, then the exit status.
asio::awaitable<Finished> Finish(ProcessService& service, handlers::StartedProcess& started) {
  Finished finished;
  finished.output = co_await ReadAll(service, started.pid, OutputKind::kStdout);
  finished.error = co_await ReadAll(service, started.pid, OutputKind::kStderr);
  finished.exit = co_await started.exit_status->Receive();
  co_return finished;
}

std::optional<int> CodeOf(const std::optional<pr::ExitStatus>& exit) {
  if (!exit) return std::nullopt;
  auto* code = std::get_if<pr::ExitStatus::Code>(&exit->status);
  if (code == nullptr) return std::nullopt;
  return code->value;
}

handlers::StartedProcess Started(handlers::StartOutcome& outcome) {
  if (auto* failed = std::get_if<handlers::FailedStart>(&outcome)) ADD_FAILURE() << failed->text;
  return std::get<handlers::StartedProcess>(std::move(outcome));
}

TEST(ProcessServiceWindows, PipesCarryInputOutputAndTheExitCode) {
  struct Case {
    spawning::StderrMode mode;
    const char* output;
    const char* error;
  } cases[] = {
      {spawning::StderrMode::kSeparate, "in:hello\r\n", "to-err \r\n"},
      {spawning::StderrMode::kIntoStdout, "in:hello\r\nto-err \r\n", ""},
      {spawning::StderrMode::kDiscard, "in:hello\r\n", ""},
  };
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.mode));
      auto outcome = co_await service.StartProcess(Cmd("set /p x=& call echo in:%x%& echo to-err 1>&2& exit 3"), c.mode);
      auto started = Started(outcome);
      EXPECT_GT(started.pid, 0);
      co_await Send(started, "hel");
      co_await Send(started, "lo\r\n");
      co_await Send(started, std::nullopt);
      auto finished = co_await Finish(service, started);
      EXPECT_EQ(finished.output, c.output);
      EXPECT_EQ(finished.error, c.error);
      EXPECT_EQ(CodeOf(finished.exit), 3);
    }
  });
}

TEST(ProcessServiceWindows, AProgramThatDoesNotExistFailsWithItsHresult) {
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    spawning::Command missing{"no-such-program-here", {}, std::nullopt, spawning::EnvPolicy::Inherit()};
    auto outcome = co_await service.StartProcess(std::move(missing), spawning::StderrMode::kSeparate);
    auto* failed = std::get_if<handlers::FailedStart>(&outcome);
    EXPECT_NE(failed, nullptr);
    if (failed == nullptr) co_return;
    EXPECT_EQ(static_cast<std::uint32_t>(failed->error_number), 0x80070002u);
    EXPECT_NE(failed->text.find("(os error -2147024894)"), std::string::npos) << failed->text;
  });
}

TEST(ProcessServiceWindows, PseudoConsoleChildHasNoErrorOutputAndResizes) {
  SkipReason skip;
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    const spawning::PtyOptions console{24, 80, false, false};
    auto outcome = co_await service.StartProcess(Cmd("exit 4"), console);
    if (auto* failed = std::get_if<handlers::FailedStart>(&outcome)) {
      skip = "no pseudo console here: " + failed->text;
      co_return;
    }
    auto started = std::get<handlers::StartedProcess>(std::move(outcome));
    pr::ResizePtyRequest resize;
    resize.pid = pr::Pid{started.pid};
    resize.rows = 30;
    resize.columns = 100;
    auto resized = co_await service.ResizePty(resize);
    EXPECT_TRUE(resized.ok());
    // The console's end of the output closes once the child has exited, before the other output is
    // attached: the console goes with the child, not with the process record.
    co_await ReadAll(service, started.pid, OutputKind::kStdout);
    const std::string error = co_await ReadAll(service, started.pid, OutputKind::kStderr);
    EXPECT_EQ(error, "");
    const auto exit = co_await started.exit_status->Receive();
    EXPECT_EQ(CodeOf(exit), 4);
    auto* refused = std::get_if<pr::ResizePtyResponse::Errno>(&resized.value().response);
    if (refused != nullptr && static_cast<std::uint32_t>(refused->value.errno_) == 0x80004001u) {
      EXPECT_NE(refused->value.message, "");
      skip = "this system's pseudo console does not resize (E_NOTIMPL)";
      co_return;
    }
    EXPECT_TRUE(std::holds_alternative<pr::ResizePtyResponse::Ok>(resized.value().response));
  });
  if (skip) GTEST_SKIP() << *skip;
}

TEST(ProcessServiceWindows, ResizeOfAPipeChildOrAnUnknownPid) {
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    auto outcome = co_await service.StartProcess(Cmd("exit 0"), spawning::StderrMode::kSeparate);
    auto started = Started(outcome);
    pr::ResizePtyRequest resize;
    resize.pid = pr::Pid{started.pid};
    resize.rows = 30;
    resize.columns = 100;
    auto no_pty = co_await service.ResizePty(resize);
    EXPECT_TRUE(no_pty.ok() && std::holds_alternative<pr::ResizePtyResponse::NoPty>(no_pty.value().response));
    co_await Finish(service, started);
    resize.pid = pr::Pid{-5};
    auto unknown = co_await service.ResizePty(resize);
    EXPECT_TRUE(unknown.ok() && std::holds_alternative<pr::ResizePtyResponse::UnknownPid>(unknown.value().response));
  });
}

// A child that waits on its input until it is ended.
spawning::Command Waiting() { return Cmd("pause"); }

TEST(ProcessServiceWindows, KillEndsTheChildWithCode137AndInterruptionIsRefused) {
  CapturedLog log(ombrix::logging::CategoryLevel::Debug, ombrix::logging::CategoryLevel::Debug);
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    auto outcome = co_await service.StartProcess(Waiting(), spawning::StderrMode::kSeparate);
    auto started = Started(outcome);
    EXPECT_EQ(co_await service.InterruptProcess(started.pid), std::nullopt);
    EXPECT_TRUE(log.Await({"Failed to destroy the process", "Process interruption is not implemented on Windows yet"}))
        << log.Text();
    auto refused = co_await service.SendSignal(started.pid, 15);
    EXPECT_TRUE(refused && refused->code == StatusCode::kFailedPrecondition && refused->message == "Not supported on windows");
    EXPECT_EQ(co_await service.KillProcess(started.pid), std::nullopt);
    auto finished = co_await Finish(service, started);
    EXPECT_EQ(CodeOf(finished.exit), 137);
  });
}

TEST(ProcessServiceWindows, EndingProcessesByPid) {
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    auto outcome = co_await service.StartProcess(Waiting(), spawning::StderrMode::kSeparate);
    auto started = Started(outcome);
    EXPECT_EQ(co_await service.TerminateProcessByPid(started.pid), std::nullopt);  // unsupported, nothing sent
    EXPECT_FALSE(co_await service.KillProcessByPid(-1));
    EXPECT_FALSE(co_await service.KillProcessByPid(4294967296));
    auto info = co_await service.ProcessInfo(started.pid);
    EXPECT_TRUE(info && info->pid == started.pid);
    EXPECT_TRUE(co_await service.KillProcessByPid(started.pid));
    auto finished = co_await Finish(service, started);
    EXPECT_EQ(CodeOf(finished.exit), 137);
  });
}

TEST(ProcessServiceWindows, ListingInformationAndArgumentsOfAStartedChild) {
  SkipReason skip;
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    auto outcome = co_await service.StartProcess(Waiting(), spawning::StderrMode::kSeparate);
    auto started = Started(outcome);
    const auto listed = co_await service.ListProcesses();
    auto child = std::find_if(listed.begin(), listed.end(), [&](const ProcessSnapshot& p) { return p.pid == started.pid; });
    EXPECT_NE(child, listed.end());
    if (child != listed.end()) {
      EXPECT_EQ(child->parent_pid, static_cast<std::int64_t>(GetCurrentProcessId()));
      EXPECT_TRUE(child->executable && child->executable->ends_with("cmd.exe")) << TextOf(*child);
      EXPECT_TRUE(child->start_epoch_ms && *child->start_epoch_ms % 1000 == 0) << TextOf(*child);
      const auto info = co_await service.ProcessInfo(started.pid);
      EXPECT_TRUE(info && info->executable == child->executable);
    }
    const auto gone = co_await service.ProcessInfo(4294967296);
    EXPECT_EQ(gone, std::nullopt);
    const auto arguments = co_await service.ProcessArguments(started.pid);
    EXPECT_TRUE(arguments);
    if (arguments && arguments->empty()) {
      skip = "the command line of another process cannot be read here";
    } else if (arguments) {
      EXPECT_EQ(*arguments, (std::vector<std::string>{"/c", "pause"}));
    }
    EXPECT_EQ(co_await service.KillProcess(started.pid), std::nullopt);
    co_await Finish(service, started);
  });
  if (skip) GTEST_SKIP() << *skip;
}

TEST(ProcessServiceWindows, ExecutablesAlongTheLoginPathOrInOneFolder) {
  wchar_t system[MAX_PATH];
  const std::wstring wide_folder(system, GetSystemDirectoryW(system, MAX_PATH));
  const std::string folder = ombrix::windows::LossyUtf8Of(std::u16string(wide_folder.begin(), wide_folder.end()));
  struct Case {
    std::string name;
    bool found;
  } cases[] = {{"cmd.exe", true}, {folder + "\\cmd.exe", true}, {folder, false},
               {"sub\\cmd.exe", false}, {folder + "\\no-such-program.exe", false}};
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto found = co_await service.FindExeInPath(c.name);
      const bool cmd_found = std::any_of(found.begin(), found.end(), [](const std::string& path) {
        return path.size() > 8 && CompareStringOrdinal(std::wstring(path.end() - 8, path.end()).c_str(), -1, L"\\cmd.exe", -1, TRUE) == CSTR_EQUAL;
      });
      EXPECT_EQ(cmd_found, c.found);
      if (!c.found) {
        EXPECT_TRUE(found.empty());
      }
    }
  });
}

bool HasEntry(const std::vector<std::string>& entries, const std::string& prefix) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) { return entry.starts_with(prefix); });
}

TEST(ProcessServiceWindows, EnvironmentByModeAndTheLoginShell) {
  quill::util::SetEnvironmentValue(kMarker, "from-the-agent");
  CapturedLog log;
  SkipReason skip;
  RunOnAgent([&]() -> asio::awaitable<void> {
    ProcessService service(ShutdownSignal::Create());
    auto minimal = co_await service.GetEnvironmentVariables(EnvMode::kMinimal);
    EXPECT_TRUE(minimal.index() == 0 && HasEntry(std::get<0>(minimal), std::string(kMarker) + "=from-the-agent"));
    auto registry = co_await service.GetEnvironmentVariables(EnvMode::kLoginNonInteractive);
    EXPECT_EQ(registry.index(), 0u) << std::get<1>(registry);
    if (registry.index() != 0) co_return;
    EXPECT_FALSE(HasEntry(std::get<0>(registry), kMarker));
    auto shell = co_await service.GetUserLoginShell();
    const bool powershell = shell.ends_with("powershell.exe") || shell.ends_with("pwsh.exe");
    EXPECT_TRUE(powershell || shell.ends_with("\\System32\\cmd.exe")) << shell;
    auto interactive = co_await service.GetEnvironmentVariables(EnvMode::kLoginInteractive);
    EXPECT_EQ(interactive.index(), 0u);
    if (interactive.index() != 0) co_return;
    // PowerShell ran this program's print-env: the environment it inherited, the marker included.
    if (HasEntry(std::get<0>(interactive), kMarker)) co_return;
    EXPECT_EQ(std::get<0>(interactive), std::get<0>(registry));
    EXPECT_TRUE(log.Contains("falling back to registry")) << log.Text();
    if (powershell) skip = "the PowerShell here (" + shell + ") does not run print-env: the registry's environment was checked";
  });
  if (skip) GTEST_SKIP() << *skip;
}

}  // namespace
