// The process methods bound to the service.

#include "ombrix/service/service_bindings.h"

#include "ombrix/service/processes/process_handlers.h"
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service {

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<processes::ProcessHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}

}  // namespace ombrix::service
