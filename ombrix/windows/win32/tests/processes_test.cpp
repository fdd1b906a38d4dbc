// Children started through the Win32 half of the process layer: pipes and their error side, exit
// codes, kill and termination, the cancellable wait, and a pseudo console.
#include "ombrix/windows/win32/windows_headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/windows/launch_preparation.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/win32/tests/win32_test_support.h"

namespace ombrix::windows {
namespace {

using platform::ErrorSide;
using platform::SpawnedChild;
using testing::Ok;
using testing::ReadToEnd;

PreparedLaunch CommandInterpreter(const std::u16string& script) {
  auto host = platform::MakeLaunchHost();
  auto prepared = ResolveExec(*host, u"cmd", {u"/c", script}, service::spawning::EnvPolicy::Inherit(), std::nullopt);
  return Ok(prepared);
}

struct Finished {
  std::string output, error;
  std::uint32_t code = 0;
};

// Closes the child's input, reads its pipes to their ends and waits for its exit.
Finished RunToEnd(const SpawnedChild& child) {
  platform::CloseOwnedHandle(child.input);
  Finished finished;
  std::thread error_reader;
  if (child.error != nullptr) error_reader = std::thread([&] { finished.error = ReadToEnd(child.error); });
  finished.output = ReadToEnd(child.output);
  if (error_reader.joinable()) error_reader.join();
  auto cancel = std::get<platform::Handle>(platform::MakeCancelEvent());
  finished.code = Ok(platform::WaitForChild(child.process, cancel));
  for (auto handle : {cancel, child.process, child.thread, child.output, child.error}) platform::CloseOwnedHandle(handle);
  return finished;
}

TEST(Win32Processes, PipesCarryOutputErrorAndExitCode) {
  struct Case {
    const char16_t* script;
    ErrorSide side;
    const char* output;
    const char* error;
    std::uint32_t code;
  } cases[] = {
      {u"echo out", ErrorSide::kPiped, "out\r\n", "", 0},
      {u"exit 7", ErrorSide::kPiped, "", "", 7},
      {u"echo err 1>&2", ErrorSide::kPiped, "", "err \r\n", 0},
      {u"echo err 1>&2", ErrorSide::kIntoOutput, "err \r\n", "", 0},
      {u"echo err 1>&2& exit 3", ErrorSide::kDiscard, "", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    auto spawned = platform::SpawnProcess(CommandInterpreter(c.script), std::nullopt, c.side);
    const auto& child = Ok(spawned);
    EXPECT_NE(child.pid, 0u);
    EXPECT_EQ(child.error != nullptr, c.side == ErrorSide::kPiped);
    const Finished finished = RunToEnd(child);
    EXPECT_EQ(finished.output, c.output);
    EXPECT_EQ(finished.error, c.error);
    EXPECT_EQ(finished.code, c.code);
  }
}

// A child that waits on its input until it is ended.
SpawnedChild WaitingChild() {
  auto spawned = platform::SpawnProcess(CommandInterpreter(u"pause"), std::nullopt, ErrorSide::kDiscard);
  return Ok(spawned);
}

TEST(Win32Processes, KillEndsTheChildWithCode137) {
  const SpawnedChild child = WaitingChild();
  EXPECT_EQ(platform::KillChild(child.process), std::nullopt);
  EXPECT_EQ(RunToEnd(child).code, 137u);
}

TEST(Win32Processes, TerminationRunsExitProcessWithCodeZero) {
  const SpawnedChild child = WaitingChild();
  if (auto failure = platform::TerminateChild(child.process)) {
    platform::KillChild(child.process);
    RunToEnd(child);
    GTEST_SKIP() << "the system refused a thread in the child: " << TextOf(*failure);
  }
  EXPECT_EQ(RunToEnd(child).code, 0u);
}

TEST(Win32Processes, CancelReleasesTheWaitWhileTheChildRuns) {
  const SpawnedChild child = WaitingChild();
  auto cancel = std::get<platform::Handle>(platform::MakeCancelEvent());
  std::thread canceller([&] { EXPECT_EQ(platform::SignalCancel(cancel), std::nullopt); });
  auto waited = platform::WaitForChild(child.process, cancel);
  canceller.join();
  ASSERT_TRUE(std::holds_alternative<WindowsFailure>(waited));
  EXPECT_EQ(std::get<WindowsFailure>(waited).hresult, kCancelledHresult);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(static_cast<HANDLE>(child.process), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  platform::KillChild(child.process);
  EXPECT_EQ(RunToEnd(child).code, 137u);
  platform::CloseOwnedHandle(cancel);
}

TEST(Win32Processes, ProgramThatDoesNotExistFailsToStart) {
  PreparedLaunch launch{u"C:\\windows\\system32\\no-such-program.exe", u"no-such-program.exe", {}, {}, {}};
  auto spawned = platform::SpawnProcess(launch, std::nullopt, ErrorSide::kPiped);
  ASSERT_TRUE(std::holds_alternative<WindowsFailure>(spawned));
  EXPECT_EQ(std::get<WindowsFailure>(spawned).hresult, HresultFromWin32(ERROR_FILE_NOT_FOUND));
}

TEST(Win32Processes, PseudoConsoleCarriesTheChildsScreenAndResizes) {
  auto spawned = platform::SpawnProcess(CommandInterpreter(u"echo on-the-console"), platform::ConsoleSize{24, 80},
                                        ErrorSide::kIntoOutput);
  if (auto* failure = std::get_if<WindowsFailure>(&spawned)) GTEST_SKIP() << "no pseudo console: " << TextOf(*failure);
  const SpawnedChild& child = std::get<SpawnedChild>(spawned);
  ASSERT_NE(child.console, nullptr);
  EXPECT_EQ(child.error, nullptr);
  // Wine's pseudo console can be made but does not resize (E_NOTIMPL) and passes none of the
  // child's output through its pipe: its screen is checked only where the console is complete.
  const auto resized = platform::ResizeConsole(child.console, {30, 100});
  const bool complete_console = !resized || resized->hresult != static_cast<std::int32_t>(E_NOTIMPL);
  if (complete_console) {
    EXPECT_EQ(resized, std::nullopt);
  }
  std::string screen;
  std::thread reader([&] { screen = ReadToEnd(child.output); });
  auto cancel = std::get<platform::Handle>(platform::MakeCancelEvent());
  EXPECT_EQ(Ok(platform::WaitForChild(child.process, cancel)), 0u);
  // The console's end of the output closes with the console: the reader then sees the end.
  ClosePseudoConsole(static_cast<HPCON>(child.console));
  reader.join();
  for (auto handle : {cancel, child.process, child.thread, child.output, child.input}) platform::CloseOwnedHandle(handle);
  if (!complete_console) GTEST_SKIP() << "this system's pseudo console does not resize (E_NOTIMPL): its screen is not checked";
  EXPECT_NE(screen.find("on-the-console"), std::string::npos) << screen;
}

// PATH and PATHEXT set to the empty text are used as they are: an empty PATH is one entry, the
// current directory; an empty PATHEXT tries the bare name alone.
TEST(Win32LaunchHost, AnEmptyPathOrExtensionListIsSetNotUnset) {
  testing::TemporaryFolder folder;
  testing::WriteFile(folder.Child(u"ombrix-probe"), "");
  testing::WriteFile(folder.Child(u"ombrix-probe.EXE"), "");
  wchar_t saved_directory[MAX_PATH + 1] = {};
  GetCurrentDirectoryW(MAX_PATH + 1, saved_directory);
  ASSERT_TRUE(SetCurrentDirectoryW(testing::Wide(folder.path()).c_str()));
  struct Case {
    std::optional<std::wstring> path, extensions;
    std::u16string found;
  } cases[] = {
      {L"", std::nullopt, u"ombrix-probe.EXE"},
      {testing::Wide(folder.path()), L"", folder.Child(u"ombrix-probe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    testing::VariableSetting path(L"PATH", c.path), extensions(L"PATHEXT", c.extensions);
    auto host = platform::MakeLaunchHost();
    EXPECT_EQ(host->Variable(u"PATH"), std::optional(testing::Narrow16(*c.path)));
    auto found = FindExec(*host, u"ombrix-probe");
    EXPECT_EQ(Ok(found).path, c.found);
  }
  SetCurrentDirectoryW(saved_directory);
}

}  // namespace
}  // namespace ombrix::windows
