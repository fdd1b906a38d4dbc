/*
 * Gives ProgressFraction equality, text and hash; equality and hash both go by the double's bits,
 * so equal values hash alike, NaN equals itself and 0.0 differs from -0.0.
 */
#include "daemon/remdev/records/session_messages.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace app::daemon::endpoints::remDev::ws {

namespace {
// NaN has many bit patterns; they are folded into one first.
uint64_t FoldedBits(double value) {
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
}  // namespace

bool ProgressFraction::operator==(const ProgressFraction& other) const { return FoldedBits(value) == FoldedBits(other.value); }

void QuillText(std::string& out, const ProgressFraction& fraction) { out += quill::records::ValueText(fraction.value); }

int32_t QuillHash(const ProgressFraction& fraction) {
  // The upper half is xored into the lower: 1.0 is 0x3FF0000000000000 and hashes to 0x3FF00000.
  const uint64_t bits = FoldedBits(fraction.value);
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
}

}  // namespace app::daemon::endpoints::remDev::ws
