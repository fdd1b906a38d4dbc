#pragma once
// Where the running program's bundle lies: the directory that holds the executable at the bundle's
// relative executable path (bin/velmorad, Contents/MacOS/velmorad on macOS).

#include "applib/os/os.h"

#include <filesystem>
#include <optional>
#include <string>

namespace app::daemon::shared {

struct BundleFuncs {
  // The bundle of an executable at `executable` under the path rules of `os`: two levels up (three on
  // macOS), the separators and letters of the text kept. Fails with IllegalStateException "Can't find
  // where the current process is installed by <path>" when a level would go above a root or a
  // relative path's first name.
  static std::string bundleDirectoryOf(const std::string& executable, app::os::Os os);
  // The directory above `path` under the path rules of `os`; none for a root or a single relative name.
  static std::optional<std::string> parentOf(const std::string& path, app::os::Os os);
  // The running executable's path as the system reports it; fails with IllegalStateException
  // "Could not determine code source location".
  static std::filesystem::path currentExecutable();
  // The absolute bundle directory of the running executable, computed once (a failure is raised and
  // tried again at the next use).
  static const std::filesystem::path& thisBundleDirectory();
  // The delivered program is always the compiled executable.
  static bool isRunningAsNativeImage() { return true; }
};

}  // namespace app::daemon::shared
