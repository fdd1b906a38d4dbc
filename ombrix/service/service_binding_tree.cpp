// The tree methods bound to the service: the first part here, the others in
// service_binding_tree_second.cpp and service_binding_tree_third.cpp.

#include "ombrix/service/service_bindings.h"

#include "ombrix/service/tree/tree_handlers.h"
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service {

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<tree::TreeHandlers> bound) {
  protocol::BindOmbrixGrpcHandlersPart<0, 3>(framed, bound);
  BindSecondPart(framed, bound);
  BindThirdPart(framed, std::move(bound));
}

}  // namespace ombrix::service
