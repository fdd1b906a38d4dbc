#pragma once
// Where the running program's bundle lies: the directory that holds the executable at the bundle's
// relative executable path (bin/velmorad, Contents/MacOS/velmorad on macOS).

#include <filesystem>

namespace app::daemon::shared {

struct BundleFuncs {
  // The bundle of an executable at `executable`: two levels up (three on macOS). Fails with
  // IllegalStateException "Can't find where the current process is installed by <path>" when the
  // path is too short.
  static std::filesystem::path bundleDirectoryOf(const std::filesystem::path& executable);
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
