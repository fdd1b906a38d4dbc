// The session sockets' tests' kernel and the two areas served over a Unix socket (see sockets_fixture.h).

#include "daemon/endpoints/remdev/tests/sockets_fixture.h"

#include "daemon/endpoints/remdev/rest_area.h"
#include "daemon/endpoints/remdev/ws_area.h"
#include "daemon/endpoints/remdev/ws_sockets.h"

#include "daemon/apps/larkspur/workspaces/open_methods.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"
#include "daemon/remdev/session/tests/session_kernel.h"

#include <iostream>

namespace app::daemon::endpoints::remDev::server::sockets_test {

namespace {

// The /rem-dev area with the session sockets under test behind its three session routes; the other
// routes are not served here.
class SessionSocketsArea final : public DaemonRemDevWsApiServer {
 public:
  explicit SessionSocketsArea(std::shared_ptr<RemDevSessionSockets> sockets) : sockets_(std::move(sockets)) {}

  Task clientConnection(std::string clientSessionId, std::optional<bool> reportDeploymentInfo, Channel<ws::ClientToDaemonMessage> incoming,
                        Channel<ws::DaemonToClientMessage> outgoing) override {
    // Awaited, so the route's task lasts as long as the socket's work, and a failure there reaches
    // the serving code through this task. The channels are handed over whole; nothing is read or
    // sent here. The next two routes work the same way.
    co_await sockets_->clientConnection(std::move(clientSessionId), reportDeploymentInfo, std::move(incoming), std::move(outgoing));
  }
  Task prepareAndLaunchIde(std::optional<bool> reportDeploymentKey, Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                           Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) override {
    co_await sockets_->prepareAndLaunchIde(reportDeploymentKey, std::move(incoming), std::move(outgoing));
  }
  Task deploymentControl(std::string deploymentId, std::optional<bool> receiveSshPrompts, Channel<ws::DeploymentControlCommand> incoming,
                         Channel<ws::DeploymentControlEvent> outgoing) override {
    co_await sockets_->deploymentControl(std::move(deploymentId), receiveSshPrompts, std::move(incoming), std::move(outgoing));
  }
  // notServed is no coroutine, so its exception leaves this call directly, before there is a task
  // to await.
  Task deploymentStatus(std::string, std::string, Channel<ws::BackendDeploymentEvent>) override { return notServed(); }
  Task deploymentStatusEvents(std::string, Channel<ws::BackendDeploymentEvent>) override { return notServed(); }
  Task internalFrontendDownload(std::string, Channel<ws::InternalFrontendDownloadEvent>) override { return notServed(); }
  Task agentDeploymentStatus(std::string, Channel<ws::AgentDeploymentEvent>) override { return notServed(); }
  Task collectRemoteLogs(std::string, Channel<ws::RemoteLogCollectionEvent>) override { return notServed(); }
  Task collectRemoteLogsForWorkspace(std::string, Channel<ws::RemoteLogCollectionEvent>) override { return notServed(); }
  Task openProjects(Channel<std::vector<ws::EnvironmentOpenProjects>>) override { return notServed(); }

 private:
  static Task notServed() { throw quill::util::IllegalStateException("Not served by the session sockets' tests"); }
  std::shared_ptr<RemDevSessionSockets> sockets_;
};

// Serves both areas over a Sockets made in `scope` while body runs.
Task<void> serveSockets(rt::Scope scope, const endpoints_test::TempDir& temp, std::shared_ptr<LogRecording> recording,
                        const std::function<Task<void>(Sockets&)>& body) {
  // Lives in this coroutine's frame, so the reference given to body and the ones in the lambdas
  // below stay valid until serving is over.
  Sockets sockets(scope, temp.path() / "api.socket", recording);
  // Both areas come from the same Sockets and so share one session manager: a session started over
  // REST can be followed on the sockets. Its constructor has set both pointers by the time the
  // routes are installed.
  std::function<void(runtime::server::Routing&)> install = [&](runtime::server::Routing& routing) {
    DaemonRemDevApiServerFuncs::installDaemonRemDevApi(routing, sockets.rest);
    DaemonRemDevWsApiServerFuncs::installDaemonRemDevWsApi(routing, std::make_shared<SessionSocketsArea>(sockets.sockets));
  };
  std::function<Task<void>()> run = [&]() { return body(sockets); };
  co_await endpoints_test::ServingHere(sockets.socket, install, run);
  sockets.status.end();
}

void registerSocketTypes(const tendrildb::ChangeScope& s) {
  // The session tests' types alone are not enough: sshWorkspace also stores a workspace entity,
  // whose type has to be known to the kernel.
  session::testing::registerSessionTypes(s);
  app::daemon::applications::larkspur::workspaces::registerLarkspurWorkspaceTypes(s);
}

}  // namespace

void WithSockets(std::function<Task<void>(Sockets&)> body) {
  // Declared first, so the directory that holds the socket file outlasts the kernel and everything
  // served from it.
  endpoints_test::TempDir temp;
  auto recording = std::make_shared<LogRecording>();
  // Installed before the kernel starts, so records of its start are kept too.
  const app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(recording);
  auto inKernel = [&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    // Everything the fixture launches gets this inner scope instead of the kernel's own. Being a
    // supervisor scope, it does not let one failed child cancel the others or the body.
    co_await rt::SupervisorScope([&](rt::Scope scope) -> Task<void> {
      co_await serveSockets(scope, temp, recording, body);
      // Sessions, trackers and the agent client may have left coroutines in the scope, and it
      // would wait for them without end. Only the children are cancelled, not the scope's own job,
      // so the scope itself still completes normally.
      for (const auto& child : scope.job()->Children()) child->Cancel();
    });
  };
  app::entities::testing::InKernelWith(registerSocketTypes, inKernel);
  // Looked at after the kernel has stopped, so the printed log includes what was written while the
  // sessions were being dropped. A passing test prints nothing.
  if (::testing::Test::HasFailure()) {
    for (const auto& line : recording->allText()) std::cerr << line << "\n";  // what the daemon's side said
  }
}

}  // namespace app::daemon::endpoints::remDev::server::sockets_test
