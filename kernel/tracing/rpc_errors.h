#pragma once
// The error with which the kernel ends a subscription whose consumer cannot keep up.

#include "kernel/base/errors.h"
#include "kernel/runtime/errors.h"

namespace quill::tracing {

using quill::util::Error;
QUILL_DECLARE_ERROR(RpcClientException, Error);

// The runtime hands it from task to task as a copy (CreateCopy).
class RpcClientDisconnectedException : public RpcClientException, public runtime::CopyableError {
 public:
  using RpcClientException::RpcClientException;
  // A new exception with the same message whose cause is this one.
  RpcClientDisconnectedException CreateCopy() const {
    return message() ? RpcClientDisconnectedException(*message(), std::make_exception_ptr(*this))
                     : RpcClientDisconnectedException(std::nullopt, std::make_exception_ptr(*this));
  }
  std::exception_ptr CreateCopy(const std::exception_ptr& self) const override {
    return std::make_exception_ptr(message() ? RpcClientDisconnectedException(*message(), self)
                                             : RpcClientDisconnectedException(std::nullopt, self));
  }
};

}  // namespace quill::tracing
