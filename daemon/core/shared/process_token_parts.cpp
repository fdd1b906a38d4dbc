// The portable pieces of the other systems' token parts, kept apart so that the Windows part links
// with them alone.
#include "daemon/core/shared/process_token.h"

#include <cstdint>
#include <string>

namespace app::daemon::shared {

bool ProcessTokenFuncs::fitsNativePid(int64_t pid) { return pid >= 0 && pid <= INT32_MAX; }

std::string ProcessTokenFuncs::fileTimeText(uint32_t high, uint32_t low) {
  return std::to_string((static_cast<uint64_t>(high) << 32) | low);
}

std::string ProcessTokenFuncs::bsdStartText(int64_t seconds, int64_t microseconds) {
  std::string micros = std::to_string(microseconds);
  if (micros.size() < 6) micros.insert(0, 6 - micros.size(), '0');
  return std::to_string(seconds) + "." + micros;
}

}  // namespace app::daemon::shared
