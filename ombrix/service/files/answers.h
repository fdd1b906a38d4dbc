#pragma once
// The two ways a method body of the file service ends: a response message, or a status that refuses
// the request.

#include <string>
#include <string_view>

#include "ombrix/transport/grpc_call.h"
#include "ombrix/transport/grpc_status.h"

namespace ombrix::service::files {

template <class R>
transport::StatusOr<transport::Response<R>> Answer(R message) {
  return transport::StatusOr<transport::Response<R>>(transport::Response<R>{{}, std::move(message), {}});
}

template <class R>
transport::StatusOr<transport::Response<R>> Refuse(transport::StatusCode code, std::string message) {
  return transport::StatusOr<transport::Response<R>>(transport::Status(code, std::move(message)));
}

// INVALID_ARGUMENT "Required argument: <name>"
template <class R>
transport::StatusOr<transport::Response<R>> Required(std::string_view name) {
  return Refuse<R>(transport::StatusCode::kInvalidArgument, "Required argument: " + std::string(name));
}

}  // namespace ombrix::service::files
