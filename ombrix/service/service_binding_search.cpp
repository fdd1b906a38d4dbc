// The search and watching methods bound to the service.

#include "ombrix/service/service_bindings.h"

#include "ombrix/service/search/search_handlers.h"
#include "ombrix/service/watching/watching_handlers.h"
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service {

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<search::SearchHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<watching::WatchingHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}

}  // namespace ombrix::service
