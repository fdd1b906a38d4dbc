#pragma once
// Windows only: the user a process runs as, as the bytes of its token's user SID.

#include <vector>

namespace app::daemon::shared {

// `process` is a process HANDLE open for querying; empty when its token cannot be read.
std::vector<unsigned char> processUserSid(void* process);

}  // namespace app::daemon::shared
