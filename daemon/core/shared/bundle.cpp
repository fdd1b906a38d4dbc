#include "daemon/core/shared/bundle.h"

#include "daemon/core/shared/platform/account.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <mutex>

namespace app::daemon::shared {

namespace fs = std::filesystem;
using app::os::Os;

namespace {

bool isSeparator(char c, Os os) { return c == '/' || (os == Os::Windows && c == '\\'); }

// The length of the root at the start of `path`: "/" on Unix; "C:", "C:\" or "\\server\share\" on
// Windows; 0 for a relative path.
size_t rootLength(const std::string& path, Os os) {
  if (os != Os::Windows) return !path.empty() && path[0] == '/' ? 1 : 0;
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && isSeparator(path[2], os) ? 3 : 2;
  if (path.size() >= 2 && isSeparator(path[0], os) && isSeparator(path[1], os)) {
    size_t at = 2;
    for (int names = 0; names < 2 && at < path.size(); ++names) {
      while (at < path.size() && !isSeparator(path[at], os)) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  return isSeparator(path.empty() ? '\0' : path[0], os) ? 1 : 0;
}

}  // namespace

std::optional<std::string> BundleFuncs::parentOf(const std::string& path, Os os) {
  const size_t root = rootLength(path, os);
  size_t end = path.size();
  while (end > root && isSeparator(path[end - 1], os)) --end;
  if (end <= root) return std::nullopt;
  size_t cut = end;
  while (cut > root && !isSeparator(path[cut - 1], os)) --cut;
  while (cut > root && isSeparator(path[cut - 1], os)) --cut;
  if (cut == 0) return std::nullopt;
  return path.substr(0, cut);
}

std::string BundleFuncs::bundleDirectoryOf(const std::string& executable, Os os) {
  const int levels = os == Os::Mac ? 3 : 2;
  std::string at = executable;
  for (int i = 0; i < levels; ++i) {
    auto parent = parentOf(at, os);
    if (!parent) {
      throw quill::util::IllegalStateException("Can't find where the current process is installed by " + executable);
    }
    at = std::move(*parent);
  }
  return at;
}

fs::path BundleFuncs::currentExecutable() {
  auto path = CurrentAccount::executable();
  if (!path) throw quill::util::IllegalStateException("Could not determine code source location");
  return *path;
}

const fs::path& BundleFuncs::thisBundleDirectory() {
  static std::mutex lock;
  static std::optional<fs::path> value;
  std::lock_guard guard(lock);
  if (!value) {
    const std::string executable = quill::util::Utf8OfPath(currentExecutable());
    value = fs::absolute(quill::util::PathOfUtf8(bundleDirectoryOf(executable, app::os::currentOs())));
  }
  return *value;
}

}  // namespace app::daemon::shared
