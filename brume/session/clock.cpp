#include "brume/session/clock.h"

namespace brume::session {

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace brume::session
