#pragma once
// Whether a path text is absolute on a given system: "/..." on Linux and macOS; a drive letter, a colon
// and a separator ("C:\", "C:/") or a UNC path ("\\server\share") on Windows. Paths reported by IDEs
// become launcher arguments, so a relative one (or one that starts with "-") is refused.

#include "applib/os/os.h"

#include <string_view>

namespace app::daemon::endpoints::larkspur {

struct AbsolutePathFuncs {
  static bool isAbsolute(std::string_view path, app::os::Os os);
  // For this machine.
  static bool isAbsolute(std::string_view path) { return isAbsolute(path, app::os::currentOs()); }
};

}  // namespace app::daemon::endpoints::larkspur
