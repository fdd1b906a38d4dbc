#pragma once
// The one place where the remote-development services are built and joined, once per daemon run: the
// session registry, target resolver, attempt runner with its archive uploader, archive cleaner and
// session manager. The sessions of the previous run are restored before the two server objects exist,
// so no request reaches a half-restored manager.

#include "daemon/endpoints/remdev/rest_area.h"
#include "daemon/endpoints/remdev/ws_area.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/task.h"

#include <functional>
#include <memory>
#include <string>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
class SshProcessTracker;
class WebSocketPromptHandlerRegistry;
}  // namespace app::daemon::endpoints::ssh
namespace app::daemon::openssh::impl {
class OpenSshConnection;
class SshConnectionService;
}  // namespace app::daemon::openssh::impl
namespace app::daemon::products::larkspur::remDev::vrzc::downloader {
class FrontendDownloader;
}

namespace app::daemon::endpoints::remDev::server {

class DaemonAgentClientProvider;

struct RemDevApis {
  using FrontendDownloader = app::daemon::products::larkspur::remDev::vrzc::downloader::FrontendDownloader;
  using ConnectionOpener =
      std::function<quill::runtime::Task<std::shared_ptr<app::daemon::openssh::impl::OpenSshConnection>>(std::string connectionHandle)>;

  std::shared_ptr<DaemonRemDevApiServer> apiServer;
  std::shared_ptr<DaemonRemDevWsApiServer> wsApiServer;

  // `context`: where the restore and the areas' work run (its job element is not used); `scope`: the
  // daemon's task scope, which the sessions' tasks live in.
  static quill::runtime::Task<RemDevApis> create(quill::runtime::Context context, quill::runtime::Scope scope,
                                                 std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                                                 std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                                 std::shared_ptr<ssh::SshProcessTracker> sshProcessTracker,
                                                 std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                                                 std::shared_ptr<const FrontendDownloader> frontendDownloader,
                                                 std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService);

  // An open SSH connection for a handle: the handle's prompt bridge (IllegalStateException
  // "WebSocketPromptHandler not found for connection handle: <handle>"), its registered settings
  // ("Connection not found: <handle>"), no forwarding port override and no output dump.
  static ConnectionOpener connectionOpener(std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                                           std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                           std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService);
};

}  // namespace app::daemon::endpoints::remDev::server
