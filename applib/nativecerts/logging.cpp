/*
 * Holds the process-wide FINE switch; relaxed order is enough because the flag publishes no other
 * data.
 */
#include "applib/nativecerts/logging.h"

#include <atomic>

namespace app::nativecerts {
namespace {
std::atomic<bool> fine{false};
}

bool fineEnabled() { return fine.load(std::memory_order_relaxed); }
void setFineLoggingEnabled(bool enabled) { fine.store(enabled, std::memory_order_relaxed); }

}  // namespace app::nativecerts
