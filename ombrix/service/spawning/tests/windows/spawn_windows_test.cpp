// Children started by the executor of the Windows build under Wine: the end of a child by kill,
// termination and the refused interruption; a batch file found along PATH and run through the
// command interpreter with its arguments; and the refusals of the launch preparation.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/spawning/executor.h"
#include "ombrix/service/spawning/tests/spawn_support.h"
#include "ombrix/windows/command_line.h"
// After Asio, which needs winsock2.h before windows.h.
#include "ombrix/windows/win32/windows_headers.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::service::spawning;

using ombrix::service::spawning::testing::ReadAll;
using ombrix::service::spawning::testing::RunOnAgent;

Command Waiting() { return {"cmd", {"/c", "pause"}, std::nullopt, EnvPolicy::Inherit()}; }

TEST(SpawnWindows, KillTerminationAndTheRefusedInterruption) {
  struct Case {
    const char* name;
    int (WindowsChild::*end)();
    int code;
  } cases[] = {{"kill", &WindowsChild::Kill, 137}, {"terminate", &WindowsChild::Terminate, 0}};
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto child = co_await StartProcess(Waiting(), StderrMode::kSeparate);
      EXPECT_EQ(ErrnoText(child.process->Interrupt()), "Process interruption is not implemented on Windows yet");
      EXPECT_NE(child.process->SendSignal(15), 0);
      EXPECT_FALSE(child.process->HasExited());
      EXPECT_EQ(((*child.process).*c.end)(), 0);
      auto exit = co_await child.process->Wait2();
      EXPECT_TRUE(exit.signal_sent);
      EXPECT_EQ(TextOf(exit.status), "Code(" + std::to_string(c.code) + ")");
      EXPECT_TRUE(child.process->HasExited());
      const auto outcome = co_await child.process->Wait();
      EXPECT_EQ(TextOf(outcome), "Aborted");
    }
  });
}

// A folder of its own on PATH, with a batch file that prints its arguments as it gets them.
class BatchOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH + 1];
    GetTempPathA(sizeof base, base);
    folder_ = std::string(base) + "ombrix-spawn-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder_.c_str(), nullptr);
    std::ofstream(folder_ + "\\probe.cmd") << "@echo off\r\necho 1=%1\r\necho 2=%2\r\necho 3=%3\r\nexit /b 5\r\n";
    char path[32768];
    const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof path);
    saved_path_ = std::string(path, length);
    SetEnvironmentVariableA("PATH", (saved_path_ + ";" + folder_).c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableA("PATH", saved_path_.c_str());
    DeleteFileA((folder_ + "\\probe.cmd").c_str());
    RemoveDirectoryA(folder_.c_str());
  }
  std::string folder_, saved_path_;
};

TEST_F(BatchOnPath, ABareNameIsFoundAlongPathWithItsExtensionAndRunsThroughTheInterpreter) {
  RunOnAgent([&]() -> asio::awaitable<void> {
    Command command{"probe", {"a b", "a&b", ""}, std::nullopt, EnvPolicy::Inherit()};
    auto child = co_await StartProcess(std::move(command), StderrMode::kSeparate);
    child.stdin_writer.reset();
    // Each argument is written as given between double quotes, the empty one as two.
    const std::string output = co_await ReadAll(*child.stdout_reader);
    const std::string error = co_await ReadAll(*child.stderr_reader);
    const auto exit = co_await child.process->Wait2();
    EXPECT_EQ(output, "1=\"a b\"\r\n2=\"a&b\"\r\n3=\"\"\r\n");
    EXPECT_EQ(error, "");
    EXPECT_EQ(TextOf(exit.status), "Code(5)");
  });
}

TEST_F(BatchOnPath, RefusedLaunchesStartNothing) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    int error_number;
    std::string text;
  };
  const std::vector<Case> cases{
      {"probe", {"x\ny"}, 0, std::string(ombrix::windows::kBatchArgumentRefused)},
      {"no-such-program-here", {}, static_cast<int>(0x80070002), "(os error -2147024894)"},
  };
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.program);
      std::optional<SpawnError> failure;
      try {
        Command command{c.program, c.arguments, std::nullopt, EnvPolicy::Inherit()};
        co_await StartProcess(std::move(command), StderrMode::kSeparate);
      } catch (const SpawnError& error) {
        failure = error;
      }
      EXPECT_TRUE(failure);
      if (!failure) continue;
      EXPECT_EQ(failure->error_number(), c.error_number);
      EXPECT_NE(std::string(failure->what()).find(c.text), std::string::npos) << failure->what();
    }
  });
}

}  // namespace
