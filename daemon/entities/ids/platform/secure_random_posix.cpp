#include "daemon/entities/ids/platform/secure_random.h"

#include "kernel/base/errors.h"

#include <sys/random.h>

#include <cerrno>

namespace app::ids::platform {

uint64_t systemRandomBits() {
  uint64_t bits = 0;
  ssize_t got = -1;
  do {
    got = ::getrandom(&bits, sizeof bits, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bits)) throw quill::util::IllegalStateException("No secure random bytes");
  return bits;
}

}  // namespace app::ids::platform
