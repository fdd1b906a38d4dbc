// The prepare-and-launch run: one start request starts a deployment, the socket then acts as its
// controller and relays its states in the older answer form until it has finished or failed.

#include "applib/logger/failure_text.h"
#include "daemon/endpoints/remdev/ws_conversions.h"
#include "daemon/endpoints/remdev/ws_sockets.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "daemon/remdev/session/session_manager.h"

#include <mutex>

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace req = ws::prepare_and_launch_request;
namespace resp = ws::prepare_and_launch_response;
namespace states = deploy::status::deployment_state;
using quill::records::ValueText;
using session::RemDevSessionPtr;

namespace {

using StartRequest = req::RemDevPrepareAndLaunchIdeStartRequest;
using Incoming = rt::Channel<ws::RemDevPrepareAndLaunchIdeRequest>;
using Outgoing = rt::Channel<ws::RemDevPrepareAndLaunchIdeResponse>;

rt::Task<void> send(const Outgoing& outgoing, ws::RemDevPrepareAndLaunchIdeResponse answer) { co_await outgoing.Send(std::move(answer)); }

resp::RemDevPrepareAndLaunchIdeError genericError(std::string message) {
  return resp::RemDevPrepareAndLaunchIdeError{ws::launch_error::GenericLaunchError{std::move(message)}};
}

deploy::StartTarget toStartTarget(const ws::RemDevLaunchTarget& target) {
  if (const auto* ssh = std::get_if<ws::launch_target::SshTarget>(&target)) {
    return deploy::start_target::Ssh{ssh->connectionHandle, ssh->projectPath};
  }
  if (const auto* workspace = std::get_if<ws::launch_target::WorkspaceTarget>(&target)) {
    return deploy::start_target::Workspace{workspace->workspaceId, workspace->connectionTimeoutMillis, std::nullopt};
  }
  throw quill::util::IllegalArgumentException("Unknown launch target: " + ValueText(target));
}

// The question the controller was last asked and that is not yet withdrawn: a "decision" answers it.
class PendingQuestion {
 public:
  void asked(const std::string& askId) {
    std::lock_guard lock(mutex_);
    askId_ = askId;
  }
  void withdrawn(const std::string& askId) {
    std::lock_guard lock(mutex_);
    if (askId_ == askId) askId_.reset();
  }
  // An id that matches no question when none is pending, so the control channel ignores the decision.
  std::string id() const {
    std::lock_guard lock(mutex_);
    return askId_.value_or("");
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> askId_;
};

control::ControlEventSink controllerOf(std::shared_ptr<PendingQuestion> pending, Outgoing outgoing) {
  return [pending, outgoing](control::ControlEvent event) -> rt::Task<void> {
    if (const auto* ask = std::get_if<control::control_event::Ask>(&event)) {
      pending->asked(ask->askId);
      const ws::RemDevPrepareAndLaunchIdeResponse message = resp::RemDevPrepareAndLaunchIdeAsk{ask->scenario, ask->ideName, ask->buildNumber};
      co_await send(outgoing, message);
    } else if (const auto* prompt = std::get_if<control::control_event::Prompt>(&event)) {
      DaemonRemDevWsApiServerImplFuncs::logger()->debug([&] { return "Received auth request: " + ValueText(prompt->event); });
      const ws::RemDevPrepareAndLaunchIdeResponse message = resp::RemDevPrepareAndLaunchAuthRequest{prompt->event};
      co_await send(outgoing, message);
    } else {
      pending->withdrawn(std::get<control::control_event::AskWithdrawn>(event).askId);
    }
  };
}

rt::Task<void> pumpRequests(RemDevSessionPtr session, StartRequest start, std::shared_ptr<PendingQuestion> pending, Incoming incoming) {
  const auto& logger = DaemonRemDevWsApiServerImplFuncs::logger();
  while (true) {
    auto next = co_await incoming.ReceiveCatching();
    if (!next.IsSuccess()) co_return;
    const ws::RemDevPrepareAndLaunchIdeRequest request = next.Value();
    if (const auto* decision = std::get_if<req::RemDevPrepareAndLaunchIdeDecision>(&request)) {
      co_await session->control()->decide(pending->id(), decision->decision);
    } else if (const auto* answer = std::get_if<req::RemDevPrepareAndLaunchAuthResponse>(&request)) {
      co_await session->control()->answerPrompt(answer->response);
    } else if (const auto* stop = std::get_if<req::RemDevPrepareAndLaunchStopBackendRequest>(&request)) {
      logger->info("Stopping of backend process requested for " + DaemonRemDevWsApiServerImplFuncs::requestInfo(start));
      session->requestBackendStop(stop->channelId);
    } else {
      const auto& again = std::get<StartRequest>(request);
      logger->warn("Ignoring an unexpected start request for " + DaemonRemDevWsApiServerImplFuncs::requestInfo(start) +
                   ": toolId = " + again.toolId + ", buildNumber = " + again.buildNumber);
    }
  }
}

// Relays the deployment's states until it has finished or failed; the request pump runs meanwhile.
rt::Task<void> relayUntilEnded(const session::RemDevSessionManager& manager, std::string deploymentId, RemDevSessionPtr session,
                               StartRequest start, std::shared_ptr<PendingQuestion> pending, Incoming incoming, Outgoing outgoing) {
  auto body = [&](rt::Scope scope) -> rt::Task<void> {
    const rt::JobPtr pump = scope.Launch([session, start, pending, incoming]() -> rt::Task<void> {
      co_await pumpRequests(session, start, pending, incoming);
    });
    const rt::Channel<deploy::status::BackendDeploymentState> states = manager.status(deploymentId).ProduceIn(scope);
    while (true) {
      const deploy::status::BackendDeploymentState state = co_await states.Receive();
      if (auto answer = DaemonRemDevWsApiServerImplFuncs::toLegacyMessage(state, start.buildNumber)) co_await send(outgoing, std::move(*answer));
      if (std::holds_alternative<states::Finished>(state) || std::holds_alternative<states::Failed>(state)) break;
    }
    states.Cancel();
    pump->Cancel();
  };
  co_await rt::CoroutineScope(body);
}

// From the start of the deployment to its end; a start that finds no target is answered and ends the run.
rt::Task<void> run(session::RemDevSessionManager& manager, bool reportDeploymentKey, StartRequest start, Incoming incoming,
                   Outgoing outgoing) {
  const deploy::StartTarget target = toStartTarget(start.target);
  const deploy::RemDevDeploymentRequest request = DaemonRemDevWsApiServerImplFuncs::toDeploymentRequest(start);
  const session::StartResult result = co_await manager.startDeployment(target, request);
  if (std::holds_alternative<session::start_result::WorkspaceNotFound>(result)) {
    const ws::RemDevPrepareAndLaunchIdeResponse message = resp::RemDevPrepareAndLaunchIdeError{ws::launch_error::WorkspaceNotFoundError{}};
    co_await send(outgoing, message);
    co_return;
  }
  if (const auto* missing = std::get_if<session::start_result::ConnectionNotFound>(&result)) {
    const ws::RemDevPrepareAndLaunchIdeResponse message = genericError("Connection not found: " + missing->connectionHandle);
    co_await send(outgoing, message);
    co_return;
  }
  const auto& started = std::get<session::start_result::Started>(result);
  const bool workspace = std::holds_alternative<deploy::start_target::Workspace>(target);
  if (workspace) {
    const ws::RemDevPrepareAndLaunchIdeResponse message = resp::RemDevPrepareAndLaunchEnvironmentInfo{DaemonRemDevWsApiServerImplFuncs::toEnvironmentInfo(started.connectionInfo)};
    co_await send(outgoing, message);
  }
  if (reportDeploymentKey) {
    const ws::RemDevPrepareAndLaunchIdeResponse message = resp::RemDevPrepareAndLaunchIdeDeploymentKeyAssigned{started.connectionHandle, start.toolId};
    co_await send(outgoing, message);
  }
  auto pending = std::make_shared<PendingQuestion>();
  const std::string deploymentId = started.deploymentId;
  std::function<rt::Task<bool>(RemDevSessionPtr)> connected = [&](RemDevSessionPtr session) -> rt::Task<bool> {
    co_await relayUntilEnded(manager, deploymentId, session, start, pending, incoming, outgoing);
    co_return true;
  };
  const control::ControlEventSink controller = controllerOf(pending, outgoing);
  const std::optional<bool> held = co_await manager.withControllerConnection<bool>(deploymentId, controller, workspace, connected);
  if (!held) throw quill::util::IllegalStateException("Deployment " + deploymentId + " is gone");
  DaemonRemDevWsApiServerImplFuncs::logger()->info("Completed `prepareAndLaunchIde` for " + DaemonRemDevWsApiServerImplFuncs::requestInfo(start));
}

std::string failureAnswerText(const std::exception_ptr& failure) {
  if (auto message = app::logger::failureMessage(failure)) return "Failed: " + *message;
  return "Failed: " + app::daemon::endpoints::runtime::shared::ShortTypeName(failure);
}

}  // namespace

rt::Task<void> RemDevSessionSockets::prepareAndLaunchIde(std::optional<bool> reportDeploymentKey, Incoming incoming, Outgoing outgoing) const {
  const auto& logger = DaemonRemDevWsApiServerImplFuncs::logger();
  auto first = co_await incoming.ReceiveCatching();
  std::optional<StartRequest> start;
  std::exception_ptr invalid;
  if (!first.IsSuccess()) {
    invalid = first.Cause() ? first.Cause() : rt::MakeError<quill::util::IllegalStateException>("The socket closed before a start request");
  } else if (const auto* request = std::get_if<StartRequest>(&first.Value())) {
    start = *request;
  } else {
    invalid = rt::MakeError<quill::util::IllegalArgumentException>("The first request is no start request: " + ValueText(first.Value()));
  }
  if (!start) {
    co_await rt::EnsureActive();
    logger->error("Invalid initial request", invalid);
    const ws::RemDevPrepareAndLaunchIdeResponse message = genericError("Invalid initial request");
    co_await send(outgoing, message);
    co_return;
  }

  const std::string info = DaemonRemDevWsApiServerImplFuncs::requestInfo(*start);
  logger->info("Started `prepareAndLaunchIde` for " + info);
  std::exception_ptr failure;
  try {
    co_await run(*parts_.sessionManager, reportDeploymentKey.value_or(false), *start, incoming, outgoing);
  } catch (...) {  // kept for the failure answer below; a cancellation is rethrown there instead
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await rt::EnsureActive();
  if (rt::Failure::Of(failure).cancellation) std::rethrow_exception(failure);
  logger->error("Failed `prepareAndLaunchIde` for " + info, failure);
  const ws::RemDevPrepareAndLaunchIdeResponse message = genericError(failureAnswerText(failure));
  co_await send(outgoing, message);
}

}  // namespace app::daemon::endpoints::remDev::server
