// The second part of the tree methods bound to the service (see service_bindings.h).

#include "ombrix/service/service_bindings.h"

#include "ombrix/service/tree/tree_handlers.h"
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service {

void BindSecondPart(handlers::FramedServer& framed, std::shared_ptr<tree::TreeHandlers> bound) {
  protocol::BindOmbrixGrpcHandlersPart<1, 3>(framed, std::move(bound));
}

}  // namespace ombrix::service
