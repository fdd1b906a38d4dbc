#include "daemon/core/shared/bundle.h"

#include "applib/os/os.h"
#include "kernel/base/errors.h"

#include <mutex>
#include <optional>

namespace app::daemon::shared {

namespace fs = std::filesystem;

fs::path BundleFuncs::bundleDirectoryOf(const fs::path& executable) {
  const int levels = app::os::currentOs() == app::os::Os::Mac ? 3 : 2;
  fs::path at = executable;
  for (int i = 0; i < levels; ++i) {
    if (!at.has_parent_path() || at.parent_path() == at || at.relative_path().empty()) {
      throw quill::util::IllegalStateException("Can't find where the current process is installed by " +
                                               executable.string());
    }
    at = at.parent_path();
  }
  return at;
}

fs::path BundleFuncs::currentExecutable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) throw quill::util::IllegalStateException("Could not determine code source location");
  return path;
}

const fs::path& BundleFuncs::thisBundleDirectory() {
  static std::mutex lock;
  static std::optional<fs::path> value;
  std::lock_guard guard(lock);
  if (!value) value = fs::absolute(bundleDirectoryOf(currentExecutable()));
  return *value;
}

}  // namespace app::daemon::shared
