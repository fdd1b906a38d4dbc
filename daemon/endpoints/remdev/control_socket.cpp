// The controller's socket of one deployment: the session's control channel sends it questions and SSH
// prompts through the send function; the commands it sends are carried out one at a time, in order.

#include "daemon/endpoints/remdev/ws_conversions.h"
#include "daemon/endpoints/remdev/ws_sockets.h"
#include "daemon/remdev/session/session_manager.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace cmd = ws::deployment_control_command;
using session::RemDevSessionPtr;

namespace {

rt::Task<void> handleCommand(const std::string& prefix, const RemDevSessionPtr& session, const ws::DeploymentControlCommand& command) {
  const auto& logger = DaemonRemDevWsApiServerImplFuncs::logger();
  if (const auto* decision = std::get_if<cmd::ControlDecision>(&command)) {
    co_await session->control()->decide(decision->askId, decision->decision);
  } else if (const auto* answer = std::get_if<cmd::ControlAuthResponse>(&command)) {
    co_await session->control()->answerPrompt(answer->response);
  } else if (const auto* stop = std::get_if<cmd::ControlStopBackend>(&command)) {
    session->requestBackendStop(stop->channelId);
  } else if (std::holds_alternative<cmd::ControlCancel>(command)) {
    const deploy::CommandResult result = co_await session->cancel();
    if (!std::holds_alternative<deploy::command_result::Accepted>(result)) {
      logger->info(prefix + "Cancel not applied: " + quill::records::ValueText(result));
    }
  } else {
    logger->warn(prefix + "Unknown control command: " + quill::records::ValueText(std::get<cmd::Unknown>(command)));
  }
}

rt::Task<void> pumpCommands(std::string prefix, RemDevSessionPtr session, rt::Channel<ws::DeploymentControlCommand> incoming) {
  while (true) {
    auto next = co_await incoming.ReceiveCatching();
    if (!next.IsSuccess()) co_return;
    const ws::DeploymentControlCommand command = next.Value();
    co_await handleCommand(prefix, session, command);
  }
}

rt::Task<void> untilClosed(RemDevSessionPtr session) {
  auto closed = [](const session::RemDevSessionState& state) { return std::holds_alternative<session::session_state::Closed>(state); };
  const rt::Flow<session::RemDevSessionState> states = session->state().Watch();
  co_await states.First(closed);
}

// Runs the command pump and the watch for the session's end until either ends; the other is cancelled.
rt::Task<void> connected(std::string prefix, RemDevSessionPtr session, rt::Channel<ws::DeploymentControlCommand> incoming) {
  auto body = [&](rt::Scope scope) -> rt::Task<void> {
    const rt::CompletableDeferred<void> firstEnded;
    auto pump = [prefix, session, incoming, firstEnded]() -> rt::Task<void> {
      co_await pumpCommands(prefix, session, incoming);
      firstEnded.Complete();
    };
    auto dropped = [session, firstEnded]() -> rt::Task<void> {
      co_await untilClosed(session);
      firstEnded.Complete();
    };
    const rt::JobPtr pumpJob = scope.Launch(pump, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("control commands"))));
    const rt::JobPtr droppedJob = scope.Launch(dropped);
    co_await firstEnded.Await();
    pumpJob->Cancel();
    droppedJob->Cancel();
  };
  co_await rt::CoroutineScope(body);
}

}  // namespace

rt::Task<void> RemDevSessionSockets::deploymentControl(std::string deploymentId, std::optional<bool> receiveSshPrompts,
                                                       rt::Channel<ws::DeploymentControlCommand> incoming,
                                                       rt::Channel<ws::DeploymentControlEvent> outgoing) const {
  const auto& logger = DaemonRemDevWsApiServerImplFuncs::logger();
  const std::string prefix = "[" + deploymentId + "] ";
  const bool receivePrompts = receiveSshPrompts.value_or(true);
  control::ControlEventSink sink = [outgoing](control::ControlEvent event) -> rt::Task<void> {
    ws::DeploymentControlEvent wire = DaemonRemDevWsApiServerImplFuncs::toWire(event);
    co_await outgoing.Send(std::move(wire));
  };
  std::function<rt::Task<bool>(RemDevSessionPtr)> block = [prefix, receivePrompts, incoming](RemDevSessionPtr session) -> rt::Task<bool> {
    const auto& log = DaemonRemDevWsApiServerImplFuncs::logger();
    log->info(prefix + "Controller connected, receivePrompts = " + (receivePrompts ? "true" : "false"));
    std::exception_ptr failure;
    try {
      co_await connected(prefix, session, incoming);
    } catch (...) {  // a cancellation too is kept only until the end is logged, then rethrown below
      failure = std::current_exception();
    }
    log->info(prefix + "Controller disconnected");
    if (failure) std::rethrow_exception(failure);
    co_return true;
  };
  const std::optional<bool> held = co_await parts_.sessionManager->withControllerConnection<bool>(deploymentId, sink, receivePrompts, block);
  if (!held) logger->warn(prefix + "Control requested for an unknown deployment");
}

}  // namespace app::daemon::endpoints::remDev::server
