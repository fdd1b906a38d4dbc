// Bridges of the Windows build whose launchers have the same file name, and so the same pipe name:
// the second is refused, so that a command never reaches another bridge than its own launcher's.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/bridge/bridge_service.h"
#include "ombrix/service/external_cli_dir.h"
#include "ombrix/windows/command_bridge.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"
// After Asio, which needs winsock2.h before windows.h.
#include "ombrix/windows/win32/windows_headers.h"

namespace {

namespace asio = boost::asio;
namespace platform = ombrix::windows::platform;
using ombrix::bridge::ExternalCliBridge;
using ombrix::service::ExternalCliDirectory;
using ombrix::service::PathFailure;

TEST(BridgeWindows, ASecondBridgeWhoseLauncherHasTheSameNameIsRefused) {
  const std::string name = "ombrix-same-" + std::to_string(GetCurrentProcessId());
  auto first_directory = std::make_shared<ExternalCliDirectory>();
  auto second_directory = std::make_shared<ExternalCliDirectory>();
  ombrix::lifecycle::AgentRuntime runtime(2);
  runtime.BlockOn([&]() -> asio::awaitable<void> {
    ExternalCliBridge first(first_directory), second(second_directory);
    auto made = co_await first.Create("tool", name);
    auto* created = std::get_if<ExternalCliBridge::Created>(&made);
    EXPECT_NE(created, nullptr);
    if (created == nullptr) co_return;

    auto refused = co_await second.Create("tool", name);
    auto* failure = std::get_if<PathFailure>(&refused);
    EXPECT_NE(failure, nullptr) << "two bridges on one pipe";
    if (failure != nullptr) {
      EXPECT_EQ(failure->error.error_number(), EADDRINUSE);
      EXPECT_NE(std::string(failure->error.what()).find("held by another bridge"), std::string::npos) << failure->error.what();
      EXPECT_FALSE(std::filesystem::exists(ombrix::windows::Utf16Of(failure->path))) << "a launcher without its own bridge stays";
    }

    // The first bridge still holds its pipe: a client of its launcher's name reaches it.
    auto client = platform::OpenPipeAsClient(ombrix::windows::Utf16Of(ombrix::windows::PipeNameOf(created->launcher)));
    EXPECT_TRUE(std::holds_alternative<platform::Handle>(client));
    if (auto* handle = std::get_if<platform::Handle>(&client)) platform::CloseOwnedHandle(*handle);
    first.RemoveLaunchers();
    second.RemoveLaunchers();
  }());
  first_directory->Remove();
  second_directory->Remove();
}

// A name the system refuses for a pipe (longer than a pipe name may be) is no other bridge's: the
// refusal says the pipe could not be made, and the launcher goes.
TEST(BridgeWindows, APipeNameTheSystemRefusesIsNotHeldByAnotherBridge) {
  auto directory = std::make_shared<ExternalCliDirectory>();
  ombrix::lifecycle::AgentRuntime runtime(2);
  runtime.BlockOn([&]() -> asio::awaitable<void> {
    ExternalCliBridge bridge(directory);
    auto refused = co_await bridge.Create("tool", std::string(240, 'n'));
    auto* failure = std::get_if<PathFailure>(&refused);
    EXPECT_NE(failure, nullptr) << "a pipe name of 260 characters";
    if (failure != nullptr) {
      const std::string what = failure->error.what();
      EXPECT_EQ(failure->error.error_number(), EIO) << what;
      EXPECT_EQ(what.find("held by another bridge"), std::string::npos) << what;
      EXPECT_NE(what.find("could not be made"), std::string::npos) << what;
      EXPECT_FALSE(std::filesystem::exists(ombrix::windows::Utf16Of(failure->path))) << "a launcher without its own bridge stays";
    }
    bridge.RemoveLaunchers();
  }());
  directory->Remove();
}

}  // namespace
