/*
 * Edits the chunk in place: a three-byte request found whole is cut out, and a second copy would
 * need another call.
 */
#include "brume/session/session_events.h"

#include <algorithm>
#include <iterator>

namespace brume::session {

bool take_device_attributes_request(Bytes& chunk) {
  static const uint8_t request[3] = {0x1B, 0x5B, 0x63};
  auto found = std::search(chunk.begin(), chunk.end(), std::begin(request), std::end(request));
  if (found == chunk.end()) return false;
  chunk.erase(found, found + 3);
  return true;
}

}  // namespace brume::session
