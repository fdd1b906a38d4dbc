#include "daemon/toolagent/client/agent_model.h"

namespace app::daemon::agent::client {

namespace {
std::string FailureMessage(const AgentFailureReason& reason) {
  if (std::holds_alternative<DroppedByAgent>(reason)) return "Agent dropped connection";
  const auto& fatal = std::get<std::shared_ptr<const FatalDeploymentFailure>>(reason);
  if (!fatal) return "Agent deployment failure";
  if (fatal->message()) return *fatal->message();
  if (fatal->cause()) {
    try {
      std::rethrow_exception(fatal->cause());
    } catch (const quill::util::Error& cause) {
      if (cause.message()) return *cause.message();
    } catch (const std::exception& cause) {
      return cause.what();
    } catch (...) {
      // A cause that is no exception of ours has no message to give.
    }
  }
  return "Agent deployment failure";
}

std::exception_ptr FailureCause(const AgentFailureReason& reason) {
  const auto* fatal = std::get_if<std::shared_ptr<const FatalDeploymentFailure>>(&reason);
  return fatal && *fatal ? std::make_exception_ptr(**fatal) : nullptr;
}
}  // namespace

std::string toString(const AgentConnection& connection) {
  std::string out = "AgentConnection(rest=" + quill::records::ValueText(connection.rest) + ", rpc=";
  out += connection.rpc ? quill::records::ValueText(*connection.rpc) : "null";
  out += connection.authToken ? ", authToken=****" : ", authToken=null";
  out += ", proxy=";
  out += connection.proxy ? "socks5://" + connection.proxy->host + ":" + std::to_string(connection.proxy->port) : "null";
  return out + ")";
}

AgentFailure::AgentFailure(AgentFailureReason reason) : Error(FailureMessage(reason), FailureCause(reason)), reason_(std::move(reason)) {}

}  // namespace app::daemon::agent::client
