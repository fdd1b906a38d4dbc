#pragma once
// The error with which the kernel ends a subscription whose consumer cannot keep up.

#include "kernel/base/errors.h"

namespace quill::tracing {

using quill::util::Error;
QUILL_DECLARE_ERROR(RpcClientException, Error);

class RpcClientDisconnectedException : public RpcClientException {
 public:
  using RpcClientException::RpcClientException;
  // A new exception with the same message whose cause is this one.
  RpcClientDisconnectedException CreateCopy() const {
    return message() ? RpcClientDisconnectedException(*message(), std::make_exception_ptr(*this))
                     : RpcClientDisconnectedException(std::nullopt, std::make_exception_ptr(*this));
  }
};

}  // namespace quill::tracing
