#include "daemon/remdev/agentlink/tool_error_causes.h"

#include "daemon/remdev/agentlink/overloaded.h"

namespace app::daemon::endpoints::remDev::server {

namespace records = app::daemon::toolagent::records;
namespace cause = app::daemon::endpoints::remDev::ws::launch_error_cause;


LaunchErrorCause AgentToolErrorCauseMapperFuncs::toLaunchErrorCause(const records::ToolErrorCause& toolCause) {
  return std::visit(
      detail::Overloaded{
          [](const records::ToolErrorNotEnoughDiskSpace& c) -> LaunchErrorCause {
            return cause::NotEnoughDiskSpace{c.requiredBytes, c.availableBytes, c.path};
          },
          [](const records::ToolErrorDownloadFailed& c) -> LaunchErrorCause { return cause::DownloadFailed{c.url, c.reason}; },
          [](const records::ToolErrorVerificationFailed&) -> LaunchErrorCause { return cause::VerificationFailed{}; },
          [](const records::ToolErrorNoInstallationDirectory&) -> LaunchErrorCause { return cause::NoInstallationDirectory{}; },
          [](const records::ToolErrorCannotWriteFiles& c) -> LaunchErrorCause { return cause::CannotWriteFiles{c.path}; },
          [](const records::ToolErrorCannotRemoveFiles& c) -> LaunchErrorCause { return cause::CannotRemoveFiles{c.path}; },
          [](const records::ToolErrorExtractionFailed&) -> LaunchErrorCause { return cause::ExtractionFailed{}; },
          [](const records::ToolErrorTemporaryDirectoryFailed& c) -> LaunchErrorCause {
            return cause::TemporaryDirectoryFailed{c.reason};
          },
          [](const records::ToolErrorBuildNotFound& c) -> LaunchErrorCause {
            return cause::BuildNotFound{c.toolId, c.buildNumber, c.reason};
          },
          [](const records::ToolErrorToolNotFound& c) -> LaunchErrorCause { return cause::ToolNotFound{c.channelId}; },
          [](const records::ToolErrorChannelBusy& c) -> LaunchErrorCause { return cause::ChannelBusy{c.status}; },
          [](const records::ToolErrorManagedByHostProvisioning&) -> LaunchErrorCause { return cause::ManagedByHostProvisioning{}; },
          [](const records::ToolErrorCancelled&) -> LaunchErrorCause { return cause::Cancelled{}; },
          [](const records::ToolErrorLaunchTimeout&) -> LaunchErrorCause { return cause::LaunchTimeout{}; },
          [](const records::ToolErrorProcessExited&) -> LaunchErrorCause { return cause::ProcessExited{}; },
          [](const records::ToolErrorProcessFailed& c) -> LaunchErrorCause { return cause::ProcessFailed{c.reason}; },
          [](const records::ToolErrorStopTimeout&) -> LaunchErrorCause { return cause::StopTimeout{}; },
          [](const records::ToolErrorUnclassified& c) -> LaunchErrorCause { return cause::Unclassified{c.reason}; },
          [](const records::ToolErrorCauseUnknown&) -> LaunchErrorCause { return cause::Unclassified{std::nullopt}; },
      },
      toolCause);
}

AgentToolOperationResult AgentToolErrorCauseMapperFuncs::toOperationResult(const records::ToolOperationFinished& finished) {
  return agent_tool_operation_result::Success{finished.channelId};
}

AgentToolOperationResult AgentToolErrorCauseMapperFuncs::toOperationResult(const records::ToolOperationError& error) {
  std::optional<LaunchErrorCause> translated;
  if (error.cause) translated = toLaunchErrorCause(*error.cause);
  return agent_tool_operation_result::Error{error.error, error.stacktrace, std::move(translated)};
}

}  // namespace app::daemon::endpoints::remDev::server
