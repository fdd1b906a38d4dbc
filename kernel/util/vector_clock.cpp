#include "kernel/util/vector_clock.h"

#include "kernel/util/uitil_funcs.h"

namespace quill::util {

const VectorClock& VectorClock::EMPTY() {
  static const VectorClock empty;
  return empty;
}

VectorClock VectorClock::tick(const UID& clientId) const {
  return VectorClock(UitilFuncs::update(clock_, clientId, [](const int64_t* old) { return (old ? *old : 0) + 1; }));
}

}  // namespace quill::util
