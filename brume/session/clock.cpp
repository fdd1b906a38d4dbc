#include "brume/session/clock.h"

namespace brume::session {

// Never destroyed: threads that are not joined may still wait on it while the process ends.
Clock& steady_clock() {
  static auto* clock = new SteadyClock;
  return *clock;
}

}  // namespace brume::session
