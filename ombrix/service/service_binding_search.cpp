// The search and watching methods bound to the service.

#include "ombrix/service/service_bindings.h"

#ifndef OMBRIX_SERVING_PARTIAL
#define OMBRIX_SERVING_WITH_SEARCH 1
#define OMBRIX_SERVING_WITH_WATCHING 1
#endif

#if OMBRIX_SERVING_WITH_SEARCH
#include "ombrix/service/search/search_handlers.h"
#endif
#if OMBRIX_SERVING_WITH_WATCHING
#include "ombrix/service/watching/watching_handlers.h"
#endif
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service {

#if OMBRIX_SERVING_WITH_SEARCH
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<search::SearchHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}
#endif

#if OMBRIX_SERVING_WITH_WATCHING
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<watching::WatchingHandlers> bound) {
  protocol::BindOmbrixGrpcHandlers(framed, std::move(bound));
}
#endif

}  // namespace ombrix::service
