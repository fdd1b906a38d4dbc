// The shutdown of a Windows agent while a child runs: the child's waits and the blocking reads of
// its pipes are released, so that the runtime joins its pool for blocking work and the child runs on.
// A program of its own: the release is final for the process.

#include <gtest/gtest.h>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/processes/process_service.h"
#include "ombrix/windows/platform.h"

namespace {

namespace asio = boost::asio;
namespace pr = ombrix::protocol;
using namespace ombrix::service;
using namespace ombrix::service::processes;
using ombrix::transport::ShutdownSignal;

asio::awaitable<bool> ReadsToItsEnd(ProcessService& service, OmbrixPid pid, OutputKind kind) {
  auto attached = co_await service.AttachOutput(pid, kind);
  if (!attached.ok()) co_return false;
  while (auto item = co_await attached.value().Next()) {
    auto* message = std::get_if<pr::ProcessOutput>(&*item);
    if (message == nullptr) co_return false;
    if (std::holds_alternative<pr::ProcessOutput::Eof>(message->output)) co_return true;
  }
  co_return false;
}

TEST(ProcessServiceShutdown, TheShutdownReleasesWaitsAndReadsOfAChildThatRunsOn) {
  std::int64_t pid = 0;
  {
    ombrix::lifecycle::AgentRuntime runtime(2);
    runtime.BlockOn([&]() -> asio::awaitable<void> {
      auto running = ShutdownSignal::Create();
      ProcessService service(running);
      // Waits on its input, which the agent holds open.
      spawning::Command command{"cmd", {"/c", "pause"}, std::nullopt, spawning::EnvPolicy::Inherit()};
      auto outcome = co_await service.StartProcess(std::move(command), spawning::StderrMode::kSeparate);
      auto* started = std::get_if<handlers::StartedProcess>(&outcome);
      EXPECT_NE(started, nullptr);
      if (started == nullptr) co_return;
      pid = started->pid;
      running.MarkShuttingDown();
      const bool output_ended = co_await ReadsToItsEnd(service, pid, OutputKind::kStdout);
      const bool error_ended = co_await ReadsToItsEnd(service, pid, OutputKind::kStderr);
      EXPECT_TRUE(output_ended);
      EXPECT_TRUE(error_ended);
      const auto exit = co_await started->exit_status->Receive();
      EXPECT_TRUE(exit && std::holds_alternative<pr::ExitStatus::Other>(exit->status));
    }());
  }  // the runtime has joined its blocking pool
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ombrix::windows::platform::KillSystemProcess(static_cast<std::uint32_t>(pid)));  // it ran on
}

}  // namespace
