#pragma once
// A handler class with every operation, bound part by part: the wrappers of all 61 methods in one unit
// take more memory than a compile is given, so each part is instantiated in a unit of its own
// (every_operation_part.cpp, compiled once a part).

#include <cstddef>

#include "ombrix/service/ombrix_grpc_server.h"

namespace ombrix::protocol {

inline constexpr std::size_t kEveryOperationParts = 3;

// Binds to `server` the methods of part `Part` (of kEveryOperationParts) of EveryOmbrixGrpcOperation
// and returns how many were bound.
template <std::size_t Part>
std::size_t BindEveryOperationPart(service::OmbrixGrpcServer& server);

}  // namespace ombrix::protocol
