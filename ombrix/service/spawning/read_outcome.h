#pragma once
// The outcome of one read of a child's standard stream, on every platform.

#include <cstddef>

namespace ombrix::service::spawning {

// A byte count (0 at the end of the stream), or the failure's code: an errno on Linux, an HRESULT on
// Windows.
struct ReadOutcome {
  std::size_t count = 0;
  int error = 0;
  bool would_block = false;  // TryRead only: nothing is ready now
};

}  // namespace ombrix::service::spawning
