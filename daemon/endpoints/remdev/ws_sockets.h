#pragma once
// The three two-way sockets of the /rem-dev area that hold a deployment session: the thin client's
// connection (host, status, join link, prompts, focus requests), a controller's connection (questions,
// SSH prompts, decisions and commands) and the prepare-and-launch run that starts a deployment and
// relays it to its end on one socket. Each operation runs in the caller's task and context and returns
// when its socket's work is done; a failure that leaves it is the WebSocket runtime's to log and to close
// the socket with. The incoming channel is the socket's decoded messages, the outgoing one its sink.

#include "daemon/remdev/records/session_messages.h"
#include "kernel/runtime/runtime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
class WebSocketPromptHandlerRegistry;
}  // namespace app::daemon::endpoints::ssh
namespace app::daemon::endpoints::remDev::server::session {
class RemDevSessionManager;
}

namespace app::daemon::endpoints::remDev::server {

class RemDevSessionSockets {
 public:
  // The wait before a backend that stopped running is reported to the thin client as stopped.
  using StoppedBackendGrace = std::function<quill::runtime::Task<void>()>;
  static constexpr std::chrono::seconds kStoppedBackendGrace{10};

  struct Parts {
    std::shared_ptr<session::RemDevSessionManager> sessionManager;
    std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry;
    std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry;
    // The dispatcher's timer of kStoppedBackendGrace unless a test decides when it is over.
    StoppedBackendGrace stoppedBackendGrace;
  };
  explicit RemDevSessionSockets(Parts parts);

  // /rem-dev/client-connection/{clientSessionId}: `reportDeploymentInfo` absent counts as false.
  quill::runtime::Task<void> clientConnection(std::string clientSessionId, std::optional<bool> reportDeploymentInfo,
                                              quill::runtime::Channel<ws::ClientToDaemonMessage> incoming,
                                              quill::runtime::Channel<ws::DaemonToClientMessage> outgoing) const;

  // /rem-dev/deployment/{deploymentId}/control: `receiveSshPrompts` absent counts as true.
  quill::runtime::Task<void> deploymentControl(std::string deploymentId, std::optional<bool> receiveSshPrompts,
                                               quill::runtime::Channel<ws::DeploymentControlCommand> incoming,
                                               quill::runtime::Channel<ws::DeploymentControlEvent> outgoing) const;

  // /rem-dev/prepare-and-launch-ide: only `reportDeploymentKey` true reports the deployment key.
  quill::runtime::Task<void> prepareAndLaunchIde(std::optional<bool> reportDeploymentKey,
                                                 quill::runtime::Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                                                 quill::runtime::Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) const;

 private:
  Parts parts_;
};

}  // namespace app::daemon::endpoints::remDev::server
