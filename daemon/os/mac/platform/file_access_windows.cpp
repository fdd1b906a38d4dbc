#include "daemon/os/mac/mac_desktop.h"

namespace app::daemon::os::mac {

// The privacy protection that withholds a file from its owner's own programs is macOS's alone; the
// Windows build carries the macOS desktop only so that the start-up can choose it at run time.
bool MacFileAccess::isReadDeniedByTccSafe(const fs::path&) { return false; }

}  // namespace app::daemon::os::mac
