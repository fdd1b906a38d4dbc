// The agent's own methods (control, information, sockets, sessions) bound to the service.

#include "ombrix/service/service_bindings.h"

#include "ombrix/service/agent_control.h"
#include "ombrix/service/agent_info.h"
#include "ombrix/service/handlers/session_methods.h"
#include "ombrix/service/socket_setup.h"
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service {

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<AgentControlHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<AgentInfoHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<SocketSetupHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<handlers::SessionHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}

}  // namespace ombrix::service
