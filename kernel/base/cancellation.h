#pragma once
// Cancellation as a failure kind of its own: a task that ends with a CancellationException (or a
// subclass) counts as cancelled, not failed. Declared below the task runtime, so that code which only
// has to recognise or pass on a cancellation (the entity database) does not depend on the runtime.

#include "kernel/base/errors.h"

#include <exception>

namespace quill::runtime {

QUILL_DECLARE_ERROR(CancellationException, quill::util::Error);

// True when `failure` is a cancellation (of any subclass). Rethrows to ask; the runtime itself
// classifies once and keeps the answer beside the exception (Failure in kernel/runtime/errors.h).
inline bool IsCancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const CancellationException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// In a catch (...) block: rethrows the exception being handled when it is a cancellation, so code
// that catches everything never swallows, logs or recovers from one.
inline void RethrowCancellation() {
  try {
    throw;
  } catch (const CancellationException&) {
    throw;
  } catch (...) {
  }
}

}  // namespace quill::runtime
