// The tool agent's error causes as launch error causes, and the results of followed tool operations.

#include "daemon/remdev/agentlink/tool_error_causes.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace records = app::daemon::toolagent::records;
namespace cause = app::daemon::endpoints::remDev::ws::launch_error_cause;

TEST(AgentToolErrorCauses, EveryMemberTranslates) {
  const int64_t big = (int64_t{1} << 31) + 5;
  const std::vector<std::pair<records::ToolErrorCause, LaunchErrorCause>> table = {
      {records::ToolErrorNotEnoughDiskSpace{big, big + 1, "/opt"}, cause::NotEnoughDiskSpace{big, big + 1, "/opt"}},
      {records::ToolErrorDownloadFailed{"https://x/a", std::nullopt}, cause::DownloadFailed{"https://x/a", std::nullopt}},
      {records::ToolErrorDownloadFailed{"https://x/a", "503"}, cause::DownloadFailed{"https://x/a", "503"}},
      {records::ToolErrorVerificationFailed{}, cause::VerificationFailed{}},
      {records::ToolErrorNoInstallationDirectory{}, cause::NoInstallationDirectory{}},
      {records::ToolErrorCannotWriteFiles{"/w"}, cause::CannotWriteFiles{"/w"}},
      {records::ToolErrorCannotRemoveFiles{"/r"}, cause::CannotRemoveFiles{"/r"}},
      {records::ToolErrorExtractionFailed{}, cause::ExtractionFailed{}},
      {records::ToolErrorTemporaryDirectoryFailed{"full"}, cause::TemporaryDirectoryFailed{"full"}},
      {records::ToolErrorBuildNotFound{"IU", "241.1", std::nullopt}, cause::BuildNotFound{"IU", "241.1", std::nullopt}},
      {records::ToolErrorToolNotFound{"ch-1"}, cause::ToolNotFound{"ch-1"}},
      {records::ToolErrorChannelBusy{"installing"}, cause::ChannelBusy{"installing"}},
      {records::ToolErrorManagedByHostProvisioning{}, cause::ManagedByHostProvisioning{}},
      {records::ToolErrorCancelled{}, cause::Cancelled{}},
      {records::ToolErrorLaunchTimeout{}, cause::LaunchTimeout{}},
      {records::ToolErrorProcessExited{}, cause::ProcessExited{}},
      {records::ToolErrorProcessFailed{"segv"}, cause::ProcessFailed{"segv"}},
      {records::ToolErrorStopTimeout{}, cause::StopTimeout{}},
      {records::ToolErrorUnclassified{"odd"}, cause::Unclassified{"odd"}},
      {records::ToolErrorUnclassified{std::nullopt}, cause::Unclassified{std::nullopt}},
      {records::ToolErrorCauseUnknown{}, cause::Unclassified{std::nullopt}},
  };
  for (const auto& [in, out] : table) {
    EXPECT_EQ(AgentToolErrorCauseMapperFuncs::toLaunchErrorCause(in), out) << quill::records::ValueText(in);
  }
}

TEST(AgentToolErrorCauses, OperationResults) {
  using namespace agent_tool_operation_result;
  EXPECT_EQ(AgentToolErrorCauseMapperFuncs::toOperationResult(records::ToolOperationFinished{"ch-9", "IU", "2024.1", "241.1"}),
            AgentToolOperationResult(Success{"ch-9"}));
  EXPECT_EQ(AgentToolErrorCauseMapperFuncs::toOperationResult(records::ToolOperationError{"boom", "at x", std::nullopt}),
            AgentToolOperationResult(Error{"boom", "at x", std::nullopt}));
  const AgentToolOperationResult cancelled =
      AgentToolErrorCauseMapperFuncs::toOperationResult(records::ToolOperationError{"stopped", std::nullopt, records::ToolErrorCancelled{}});
  EXPECT_EQ(cancelled, AgentToolOperationResult(Error{"stopped", std::nullopt, cause::Cancelled{}}));
  EXPECT_EQ(quill::records::ValueText(cancelled), "Error(failureReason=stopped, stacktrace=null, cause=Cancelled)");
  EXPECT_EQ(quill::records::ValueText(AgentToolOperationResult(Success{"c"})), "Success(channelId=c)");
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
