// Runs work that recurses as deep as the element nesting allows, on a stack known to be big enough.
#pragma once

#include <cstddef>
#include <functional>

namespace pictor::platform {

// The bytes left below the calling point on the current thread's stack.
size_t free_stack_bytes();

// Runs `work` here when at least `needed` bytes of stack are free, else on a helper thread with a
// stack of that size, waiting for it. An exception that `work` throws comes back to the caller.
void run_with_stack(size_t needed, const std::function<void()>& work);

}  // namespace pictor::platform
