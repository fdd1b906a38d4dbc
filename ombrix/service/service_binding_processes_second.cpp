// The second part of the process methods bound to the service (see service_bindings.h).

#include "ombrix/service/service_bindings.h"

#include "ombrix/service/processes/process_handlers.h"
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service {

void BindSecondPart(handlers::FramedServer& framed, std::shared_ptr<processes::ProcessHandlers> bound) {
  protocol::BindOmbrixGrpcHandlersPart<1, 2>(framed, std::move(bound));
}

}  // namespace ombrix::service
