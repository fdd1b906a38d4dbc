#include "daemon/toolagent/client/connection_state.h"

#include <sstream>

namespace app::daemon::agent::client {

namespace rt = quill::runtime;

namespace {
std::string identityText(const char* type, const void* object) {
  if (!object) return "null";
  std::ostringstream out;
  out << type << '@' << object;
  return out.str();
}
}  // namespace

std::string toString(const AgentFailureReason& reason) {
  if (std::holds_alternative<DroppedByAgent>(reason)) return "DroppedByAgent";
  const auto& fatal = std::get<std::shared_ptr<const FatalDeploymentFailure>>(reason);
  return std::string("FatalDeploymentFailure(") + (fatal && fatal->message() ? *fatal->message() : "null") + ")";
}

std::string toString(const AgentConnectionState& value) {
  if (std::holds_alternative<state::Connecting>(value)) return "Connecting";
  if (std::holds_alternative<state::Closed>(value)) return "Closed";
  if (const auto* failure = std::get_if<state::ConnectionFailure>(&value)) return "ConnectionFailure(reason=" + toString(failure->reason) + ")";
  const auto& connected = std::get<state::Connected>(value);
  const std::string details = connected.connectionDetails ? toString(*connected.connectionDetails) : "null";
  const std::string job = connected.systemConnectionJob ? connected.systemConnectionJob->Text() : "null";
  return "Connected(apiHttpClient=" + identityText("AgentHttpClient", connected.apiHttpClient.get()) + ", connectionDetails=" + details +
         ", systemConnectionJob=" + job + ")";
}

namespace impl {

rt::Task<ConnectedTransport> awaitConnected(const AgentConnectionStateVar& state) {
  const rt::Context context = co_await rt::CurrentContext();
  const bool ignoreFailures = context.Find(&IgnoreFailuresElement::kKey) != nullptr;
  auto settles = [ignoreFailures](const AgentConnectionState& value) {
    if (std::holds_alternative<state::Connected>(value)) return true;
    if (std::holds_alternative<state::Closed>(value)) throw AgentClosedException();
    const auto* failure = std::get_if<state::ConnectionFailure>(&value);
    if (failure && !ignoreFailures) throw AgentFailure(failure->reason);
    return false;
  };
  const AgentConnectionState now = state.Get();
  if (settles(now)) co_return std::get<state::Connected>(now);  // the common case: no watch needed
  const AgentConnectionState connected = co_await state.Watch().First(settles);
  co_return std::get<state::Connected>(connected);
}

}  // namespace impl

rt::Task<void> AgentClientFuncs::ignoreFailures(std::function<rt::Task<void>()> block) {
  auto run = [&block]() -> rt::Task<void> { co_await block(); };
  co_await rt::WithContext(rt::Context(std::make_shared<impl::IgnoreFailuresElement>()), run);
}

}  // namespace app::daemon::agent::client
