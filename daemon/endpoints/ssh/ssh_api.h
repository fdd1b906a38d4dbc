#pragma once
// The /ssh area: connection handles, remote commands with their two sockets, their control
// operations, and the per-handle events stream of prompts and process events.
//
//   POST /ssh/connect, /ssh/execute, /ssh/closeInput, /ssh/terminate, /ssh/setCommandKeepAlive
//   WebSocket /ssh/events/{connectionHandle}: PromptResponse in, SshEventMessage out

#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/runtime/shared/channels.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/model.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/ssh_routes.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/openssh/impl/connection_service.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::ssh {

using app::daemon::endpoints::runtime::server::Routing;
using app::daemon::endpoints::runtime::shared::Channel;

// The run settings of one command.
class ApiOpenSshConfigImpl final : public app::daemon::openssh::OpenSshConfig {
 public:
  ApiOpenSshConfigImpl(std::shared_ptr<app::daemon::openssh::SshPromptHandler> promptHandler,
                       std::optional<app::network::PortRange> dynamicForwardingPortRangeOverride,
                       std::shared_ptr<app::daemon::openssh::SshOutputDumpFilter> sshOutputDumpFilter)
      : promptHandler_(std::move(promptHandler)),
        range_(dynamicForwardingPortRangeOverride),
        filter_(std::move(sshOutputDumpFilter)) {}
  std::optional<app::network::PortRange> getDynamicForwardingPortRangeOverride() const override { return range_; }
  std::shared_ptr<app::daemon::openssh::SshPromptHandler> getPromptHandler() const override { return promptHandler_; }
  std::shared_ptr<app::daemon::openssh::SshOutputDumpFilter> getSshOutputDumpFilter() const override { return filter_; }

 private:
  std::shared_ptr<app::daemon::openssh::SshPromptHandler> promptHandler_;
  std::optional<app::network::PortRange> range_;
  std::shared_ptr<app::daemon::openssh::SshOutputDumpFilter> filter_;
};

class DaemonSshApiServerImpl {
 public:
  DaemonSshApiServerImpl(std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService,
                         std::shared_ptr<WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                         std::shared_ptr<SshProcessTracker> sshProcessTracker,
                         std::shared_ptr<SshConnectionRegistry> sshConnectionRegistry)
      : connections_(std::move(sshConnectionService)),
        prompts_(std::move(promptHandlerRegistry)),
        tracker_(std::move(sshProcessTracker)),
        registry_(std::move(sshConnectionRegistry)) {}

  // Registers the settings and makes the handle's prompt bridge; contacts no host.
  model::ConnectResponse connect(model::ConnectRequest request);
  // An unknown handle fails with "Connection not found: <handle>"; every later failure is an answer.
  Task<model::ExecuteCommandResponse> executeCommand(model::ExecuteCommandRequest request);
  Task<model::CloseInputResponse> closeInput(model::CloseInputRequest request);
  Task<model::TerminateCommandResponse> terminateCommand(model::TerminateCommandRequest request);
  Task<model::SetCommandKeepAliveResponse> setCommandKeepAlive(model::SetCommandKeepAliveRequest request);

 private:
  std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> connections_;
  std::shared_ptr<WebSocketPromptHandlerRegistry> prompts_;
  std::shared_ptr<SshProcessTracker> tracker_;
  std::shared_ptr<SshConnectionRegistry> registry_;
};

class DaemonSshWsApiServerImpl {
 public:
  DaemonSshWsApiServerImpl(std::shared_ptr<WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                           std::shared_ptr<SshProcessTracker> sshProcessTracker)
      : prompts_(std::move(promptHandlerRegistry)), tracker_(std::move(sshProcessTracker)) {}
  // Hands the responses to the handle's bridge and sends its prompt events and the handle's process
  // events until cancelled; a handle without a bridge fails at once.
  Task<void> events(std::string connectionHandle, Channel<ws::PromptResponse> incoming, Channel<ws::SshEventMessage> outgoing);

 private:
  std::shared_ptr<WebSocketPromptHandlerRegistry> prompts_;
  std::shared_ptr<SshProcessTracker> tracker_;
};

}  // namespace app::daemon::endpoints::ssh
