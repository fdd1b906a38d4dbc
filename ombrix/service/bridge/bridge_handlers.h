#pragma once
// The methods of the external command bridge: CreateExternalCli (the launcher's path, then one
// message per command run through it), DeleteExternalCli and AttachToExternalCli (the command's
// standard input to the client; its output and exit code from the client).

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/bridge/bridge_service.h"

namespace ombrix::bridge {

class BridgeHandlers {
 public:
  explicit BridgeHandlers(std::shared_ptr<ExternalCliBridge> bridge) : bridge_(std::move(bridge)) {}

  protocol::StreamResult<protocol::ExternalCliEvent> create_external_cli(
      transport::Request<protocol::CreateExternalCliRequest> request);
  protocol::UnaryResult<protocol::DeleteExternalCliResponse> delete_external_cli(transport::Request<protocol::Path> request);
  protocol::StreamResult<protocol::ExternalCliStdin> attach_to_external_cli(
      protocol::RequestStream<protocol::MessageToExternalCli> request);

 private:
  std::shared_ptr<ExternalCliBridge> bridge_;
};

}  // namespace ombrix::bridge
