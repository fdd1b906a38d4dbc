// The thin client's socket of one session: the host first, then, side by side, the stage times, the SSH
// prompts of the session's connection, focus requests and the backend's status with its join link,
// while the client's prompt answers and relaunch requests are carried out. A joined connection ends
// only by its cancellation (the client went away) or a failure of one of its tasks.

#include "daemon/endpoints/remdev/ws_conversions.h"
#include "daemon/endpoints/remdev/ws_sockets.h"
#include "daemon/endpoints/remdev/ws_streams.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/remdev/deploy/stage_recorder.h"
#include "daemon/remdev/session/session_manager.h"
#include "daemon/toolagent/client/connection_state.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace d2c = ws::daemon_to_client;
namespace c2d = ws::client_to_daemon;
namespace states = deploy::status::deployment_state;
namespace bs = deploy::status::backend_status;
using deploy::DistinctValuesProcessor;
using deploy::status::BackendStatus;
using quill::records::ValueText;
using session::RemDevSessionPtr;

namespace {

using Outgoing = rt::Channel<ws::DaemonToClientMessage>;

rt::Task<void> send(const Outgoing& outgoing, ws::DaemonToClientMessage message) { co_await outgoing.Send(std::move(message)); }

// A finished deployment whose launch stage, when it began, has ended.
std::optional<deploy::BackendDeployStages> completedStages(const deploy::status::BackendDeploymentState& state) {
  const auto* finished = std::get_if<states::Finished>(&state);
  if (!finished || !finished->stages) return std::nullopt;
  const auto& launch = finished->stages->launch;
  if (launch && !launch->finishedAtMs) return std::nullopt;
  return finished->stages;
}

rt::Task<void> reportStages(const session::RemDevSessionManager& manager, std::string id, Outgoing outgoing) {
  auto completed = [](const deploy::status::BackendDeploymentState& state) { return completedStages(state).has_value(); };
  const rt::Flow<deploy::status::BackendDeploymentState> states = manager.status(id);
  const deploy::status::BackendDeploymentState finished = co_await states.First(completed);
  const ws::DaemonToClientMessage message = deploy::status::ConversionsFuncs::toClientWire(*completedStages(finished));
  co_await send(outgoing, message);
}

rt::Task<void> relayPrompts(std::shared_ptr<ssh::WebSocketPromptHandler> handler, Outgoing outgoing) {
  auto each = [outgoing](ws::PromptEvent event) -> rt::Task<void> {
    DaemonRemDevWsApiServerImplFuncs::logger()->debug([&] { return "Received auth request: " + ValueText(event); });
    const ws::DaemonToClientMessage message = d2c::AuthRequest{std::move(event)};
    co_await send(outgoing, message);
  };
  const rt::Flow<ws::PromptEvent> events = handler->getSshEvents();
  co_await events.Collect(each);
}

rt::Task<void> relayFocusRequests(RemDevSessionPtr session, Outgoing outgoing) {
  auto each = [outgoing](bool) -> rt::Task<void> {
    const ws::DaemonToClientMessage message = d2c::FocusRequest{};
    co_await send(outgoing, message);
  };
  const rt::Flow<bool> requests = session->clientFocusRequests();
  co_await requests.Collect(each);
}

// The status and join-link filters of one connection and what passes them.
class StatusReporter {
 public:
  StatusReporter(std::string prefix, Outgoing outgoing)
      : prefix_(std::move(prefix)),
        outgoing_(outgoing),
        statuses_([this](ws::StatusEvent event) { return sendStatus(std::move(event)); }),
        links_([this](std::optional<std::string> link) { return sendLink(std::move(link)); }) {}

  rt::Task<void> pass(BackendStatus status) {
    const ws::StatusEvent event = DaemonRemDevWsApiServerImplFuncs::toStatusEvent(status);
    co_await statuses_.process(event);
    const bool notRunning = std::holds_alternative<bs::NotRunning>(status);
    std::optional<std::string> link;
    if (const auto* running = std::get_if<bs::Running>(&status)) link = running->clientJoinLink;
    if (!link && !notRunning) co_return;
    co_await links_.process(std::move(link));
  }

 private:
  rt::Task<void> sendStatus(ws::StatusEvent event) {
    DaemonRemDevWsApiServerImplFuncs::logger()->info(prefix_ + "Reporting status event: " + ValueText(event));
    const ws::DaemonToClientMessage message = d2c::StatusReport{std::move(event)};
    co_await send(outgoing_, message);
  }
  rt::Task<void> sendLink(std::optional<std::string> link) {
    const auto& logger = DaemonRemDevWsApiServerImplFuncs::logger();
    if (link) {
      logger->info(prefix_ + "Reporting join link: " + *link);
      const ws::DaemonToClientMessage message = d2c::JoinLink{*link};
      co_await send(outgoing_, message);
    } else {
      logger->info(prefix_ + "Reporting disconnect");
      const ws::DaemonToClientMessage message = d2c::Disconnect{};
      co_await send(outgoing_, message);
    }
  }

  std::string prefix_;
  Outgoing outgoing_;
  DistinctValuesProcessor<ws::StatusEvent> statuses_;
  DistinctValuesProcessor<std::optional<std::string>> links_;
};

// A backend that stops is shown as running without a link until the grace has passed; a newer status
// abandons the wait.
rt::Task<void> reportStatuses(RemDevSessionPtr session, std::string prefix, RemDevSessionSockets::StoppedBackendGrace grace, Outgoing outgoing) {
  auto reporter = std::make_shared<StatusReporter>(std::move(prefix), outgoing);
  std::function<rt::Task<void>(BackendStatus)> handle = [reporter, grace](BackendStatus status) -> rt::Task<void> {
    if (std::holds_alternative<bs::NotRunning>(status)) {
      const BackendStatus runningWithoutLink = bs::Running{std::nullopt, {}};
      co_await reporter->pass(runningWithoutLink);
      co_await grace();
    }
    co_await reporter->pass(std::move(status));
  };
  const rt::Flow<BackendStatus> statuses = session->backendStatus().Watch();
  co_await app::daemon::agent::client::impl::collectLatest(statuses, handle);
}

}  // namespace

rt::Task<void> RemDevSessionSockets::clientConnection(std::string clientSessionId, std::optional<bool> reportDeploymentInfo,
                                                      rt::Channel<ws::ClientToDaemonMessage> incoming, Outgoing outgoing) const {
  const auto& logger = DaemonRemDevWsApiServerImplFuncs::logger();
  const std::string prefix = "[" + clientSessionId + "] ";
  const bool reportDeployment = reportDeploymentInfo.value_or(false);
  logger->info(prefix + "Accepted connection from client");
  const Parts& parts = parts_;

  std::function<rt::Task<bool>(RemDevSessionPtr)> connected = [&](RemDevSessionPtr session) -> rt::Task<bool> {
    const std::string handle = session->connectionHandle();
    const ws::DaemonToClientMessage message = RemDevStreamFuncs::getHostEnvironmentInfo(*parts.sshConnectionRegistry, handle);
    co_await send(outgoing, message);
    if (reportDeployment) {
      if (const auto deployment = session->deployment()) {
        const ws::DaemonToClientMessage message = d2c::DeploymentInfo{handle, deployment->request.toolId};
        co_await send(outgoing, message);
      }
    }
    auto tasks = [&](rt::Scope scope) -> rt::Task<void> {
      if (reportDeployment) {
        scope.Launch([&parts, session, outgoing]() -> rt::Task<void> { co_await reportStages(*parts.sessionManager, session->id(), outgoing); });
      }
      scope.Launch([&parts, handle, outgoing]() -> rt::Task<void> {
        const auto handler = parts.promptHandlerRegistry->get(handle);
        co_await relayPrompts(handler, outgoing);
      });
      scope.Launch([session, outgoing]() -> rt::Task<void> { co_await relayFocusRequests(session, outgoing); });
      scope.Launch([session, prefix, grace = parts.stoppedBackendGrace, outgoing]() -> rt::Task<void> {
        co_await reportStatuses(session, prefix, grace, outgoing);
      });
      while (true) {
        auto next = co_await incoming.ReceiveCatching();
        if (!next.IsSuccess()) break;
        const ws::ClientToDaemonMessage message = next.Value();
        if (std::holds_alternative<c2d::LaunchBackend>(message)) {
          logger->info(prefix + "Received request to relaunch backend");
          scope.Launch([session]() -> rt::Task<void> { co_await session->launchBackend(); });
        } else if (const auto* answer = std::get_if<c2d::AuthResponse>(&message)) {
          // The answer may carry a password: the line names only the event.
          logger->debug("Received auth response from client");
          const auto handler = parts.promptHandlerRegistry->get(handle);
          co_await handler->processResponse(answer->response);
        } else {
          logger->warn("Unknown message from client: " + ValueText(std::get<c2d::Unknown>(message)));
        }
      }
    };
    co_await rt::CoroutineScope(tasks);
    co_return true;
  };

  const std::optional<bool> joined = co_await parts_.sessionManager->withClientConnection<bool>(clientSessionId, connected);
  if (!joined) {
    logger->warn("Session with id=" + clientSessionId + " wasn't found");
    const ws::DaemonToClientMessage message = d2c::StatusReport{ws::status_event::ConnectionFailed{"Session not found"}};
    co_await send(outgoing, message);
  }
  logger->info(prefix + "Client connection closed");
}

}  // namespace app::daemon::endpoints::remDev::server
