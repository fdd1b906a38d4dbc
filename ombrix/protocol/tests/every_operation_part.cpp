// One part of EveryOmbrixGrpcOperation's bindings; EVERY_OPERATION_PART says which.

#include "every_operation_parts.h"

#include <memory>

#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/protocol/ombrix_service_testing.h"

namespace ombrix::protocol {

template <std::size_t Part>
std::size_t BindEveryOperationPart(service::OmbrixGrpcServer& server) {
  return BindOmbrixGrpcHandlersPart<Part, kEveryOperationParts>(server, std::make_shared<EveryOmbrixGrpcOperation>());
}

template std::size_t BindEveryOperationPart<EVERY_OPERATION_PART>(service::OmbrixGrpcServer& server);

}  // namespace ombrix::protocol
