#pragma once
// The tool agent's reasons for a failed tool request, as the launch error causes that remote-development
// clients receive, and how a followed tool operation ended.

#include "daemon/remdev/records/progress_messages.h"
#include "daemon/toolagent/records/tool_records.h"
#include "daemon/toolagent/records/tool_stream_messages.h"
#include "kernel/base/record.h"

#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::remDev::server {

using LaunchErrorCause = app::daemon::endpoints::remDev::ws::LaunchErrorCause;

namespace agent_tool_operation_result {
struct Success {
  std::string channelId;
  bool operator==(const Success&) const = default;
};
QUILL_RECORD(Success, channelId)
struct Error {
  std::string failureReason;
  std::optional<std::string> stacktrace;
  std::optional<LaunchErrorCause> cause;
  bool operator==(const Error&) const = default;
};
QUILL_RECORD(Error, failureReason, stacktrace, cause)
}  // namespace agent_tool_operation_result
using AgentToolOperationResult = std::variant<agent_tool_operation_result::Success, agent_tool_operation_result::Error>;

struct AgentToolErrorCauseMapperFuncs {
  // Total over the agent's family; a code this daemon does not know becomes Unclassified without reason.
  static LaunchErrorCause toLaunchErrorCause(const app::daemon::toolagent::records::ToolErrorCause& cause);
  // The result of a followed operation's final event: finished or error.
  static AgentToolOperationResult toOperationResult(const app::daemon::toolagent::records::ToolOperationFinished& finished);
  static AgentToolOperationResult toOperationResult(const app::daemon::toolagent::records::ToolOperationError& error);
};

}  // namespace app::daemon::endpoints::remDev::server
