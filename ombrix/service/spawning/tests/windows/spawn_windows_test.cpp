// Children started by the executor of the Windows build under Wine: the end of a child by kill,
// termination and the refused interruption; a batch file found along PATH and run through the
// command interpreter with its arguments; and the refusals of the launch preparation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/base/native_text.h"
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

// A child in a pseudo console gets TERM=xterm when its environment has none; a TERM of its own,
// whatever the case of its name, stays. The child writes what it sees to a file: Wine's pseudo
// console passes no output through.
TEST(SpawnWindows, ATerminalChildWithoutTermGetsXterm) {
  struct Case {
    EnvPolicy environment;
    const char* shown;
  };
  const std::vector<Case> cases{
      {EnvPolicy::Clear(), "[xterm]\r\n"},
      {EnvPolicy::Replace({{"term", "dumb"}}), "[dumb]\r\n"},
  };
  // Named from the child's working directory: the temporary folder's path may hold spaces, which the
  // command interpreter would split the redirection at.
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string seen = "ombrix-term-" + std::to_string(GetCurrentProcessId()) + ".txt";
  const std::filesystem::path seen_path = folder / quill::util::PathOfUtf8(seen);
  std::optional<std::string> skip;
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.shown);
      std::optional<SpawnedChild> child;
      Command command{"cmd", {"/c", "echo [%TERM%]>" + seen}, quill::util::Utf8OfPath(folder), c.environment};
      const std::string no_console = "no pseudo console here: ";
      try {
        const PtyOptions terminal{24, 80};
        child = co_await StartProcess(std::move(command), terminal);
      } catch (const SpawnError& error) {
        skip = no_console + error.what();
        co_return;
      }
      const auto exit = co_await child->process->Wait2();
      EXPECT_EQ(TextOf(exit.status), "Code(0)");
      std::ifstream file(seen_path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, c.shown);
    }
  });
  std::error_code ignored;
  std::filesystem::remove(seen_path, ignored);
  if (skip) GTEST_SKIP() << *skip;
}

// Where a console's close ran: a plain function records it, as the layer's release is one.
std::promise<std::thread::id>* console_closed = nullptr;
void RecordClose(void*) { console_closed->set_value(std::this_thread::get_id()); }

// A console still open when its last holder lets go on a worker (as after a wait that ended without
// the child's exit) is closed on the blocking pool: its close may wait for its output to be read.
TEST(SpawnWindows, AConsoleStillOpenWhenItsHolderGoesIsClosedOffTheWorker) {
  std::promise<std::thread::id> closed;
  console_closed = &closed;
  std::thread::id worker;
  ombrix::lifecycle::AgentRuntime runtime(2);
  runtime.BlockOn([&]() -> asio::awaitable<void> {
    auto console = std::make_shared<PtyControl>(reinterpret_cast<void*>(1), RecordClose);
    co_await asio::co_spawn(
        runtime.workers(),
        [&]() -> asio::awaitable<void> {
          worker = std::this_thread::get_id();
          console.reset();
          co_return;
        },
        asio::use_awaitable);
  }());
  EXPECT_NE(closed.get_future().get(), worker);
  console_closed = nullptr;
}

// Once the blocking pool has stopped it takes no work: a console still open then is closed all the
// same, and not on the thread that let it go.
TEST(SpawnWindows, AConsoleStillOpenWhenTheBlockingPoolHasStoppedIsClosed) {
  std::promise<std::thread::id> closed;
  console_closed = &closed;
  auto closing = closed.get_future();
  {
    ombrix::lifecycle::AgentRuntime runtime(2);
    runtime.blocking_pool().Shutdown();
    { PtyControl console(reinterpret_cast<void*>(1), RecordClose); }
    ASSERT_EQ(closing.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the console was never closed";
  }
  EXPECT_NE(closing.get(), std::this_thread::get_id());
  console_closed = nullptr;
}

// A folder of its own on PATH, with a batch file that prints its arguments as it gets them. Its name
// holds letters inside and outside the ANSI code page, as a user's profile folder may.
class BatchOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              (L"ombrix-spawn J\u00f6rg \u0416\u0443\u043a \u674e-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / L"probe.cmd", std::ios::binary) << "@echo off\r\necho 1=%1\r\necho 2=%2\r\necho 3=%3\r\nexit /b 5\r\n";
    saved_path_ = quill::util::EnvironmentVariable("PATH");
    quill::util::SetEnvironmentValue("PATH", saved_path_.value_or("") + ";" + quill::util::Utf8OfPath(folder_));
  }
  void TearDown() override {
    quill::util::SetEnvironmentValue("PATH", saved_path_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path folder_;
  std::optional<std::string> saved_path_;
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
