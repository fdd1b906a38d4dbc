#include "daemon/entities/ids/platform/secure_random.h"

#include "kernel/base/errors.h"

#include <windows.h>
#include <bcrypt.h>

namespace app::ids::platform {

uint64_t systemRandomBits() {
  uint64_t bits = 0;
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) throw quill::util::IllegalStateException("No secure random bytes");
  return bits;
}

}  // namespace app::ids::platform
