#pragma once
// Failures of the task runtime. Cancellation (kernel/base/cancellation.h) is a failure kind of its
// own: a task that ends with a CancellationException counts as cancelled, not failed, and never fails
// its parent.

#include "kernel/base/cancellation.h"
#include "kernel/base/errors.h"

#include <exception>
#include <string>

namespace quill::runtime {

using quill::util::Error;
using quill::util::IllegalStateException;
using quill::util::NoSuchElementException;

// Thrown by WithTimeout when its time runs out.
QUILL_DECLARE_ERROR(TimeoutCancellationException, CancellationException);
// Sending into a channel closed without a cause.
QUILL_DECLARE_ERROR(ClosedSendChannelException, IllegalStateException);
// Receiving from a channel closed without a cause once its elements are taken.
QUILL_DECLARE_ERROR(ClosedReceiveChannelException, NoSuchElementException);

// A failure and its kind, classified once where it is caught or made.
struct Failure {
  std::exception_ptr error;
  bool cancellation = false;
  bool copyable = false;  // a CopyableError: awaiters receive a copy
  explicit operator bool() const { return static_cast<bool>(error); }
  // Classifies by rethrowing once; for failures that arrive as a bare exception_ptr.
  static Failure Of(std::exception_ptr error);
  static Failure Cancellation(std::exception_ptr error) { return Failure{std::move(error), true, false}; }
};

// An error that is handed from one task to another as a fresh copy (whose cause is the original),
// so the receiving task throws an object of its own.
class CopyableError {
 public:
  virtual ~CopyableError() = default;
  // A copy of this error whose cause is `self`, the exception object of this error.
  virtual std::exception_ptr CreateCopy(const std::exception_ptr& self) const = 0;
};

// What a task that takes over `failure` from another task throws: a copy of a CopyableError, the
// failure itself otherwise.
std::exception_ptr HandOver(const std::exception_ptr& failure);
std::exception_ptr HandOver(const Failure& failure);

template <class E, class... Args>
std::exception_ptr MakeError(Args&&... args) {
  return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

// A cancellation that stands for `cause`: the cause itself when it already is one, else a new
// CancellationException with `message` whose cause is `cause`.
std::exception_ptr AsCancellation(const std::exception_ptr& cause, const char* message);
Failure AsCancellation(const Failure& cause, const char* message);


}  // namespace quill::runtime
