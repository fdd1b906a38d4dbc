#include "applib/network/port_range.h"

namespace app::network {

PortRange::PortRange(int32_t from, int32_t to) : from_(from), to_(to) {
  if (from < 1 || to > 65535) throw PortOutOfRangeException("Port range should be in range [1, 65535]");
  if (from > to) throw InvalidPortRangeException("Lower bound of port range is bigger than upper bound");
}

}  // namespace app::network
