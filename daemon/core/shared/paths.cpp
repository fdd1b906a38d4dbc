#include "daemon/core/shared/paths.h"

#include "applib/os/computed_once.h"

#include <functional>
#include "applib/os/os.h"
#include "daemon/core/shared/platform/account.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <fmt/format.h>

namespace app::daemon::shared {

namespace fs = std::filesystem;
using app::os::Os;

namespace {

fs::path snapshotOr(const char* sub, const char* ownVariable, const std::function<fs::path()>& systemDefault) {
  if (auto base = DaemonPaths::envPath(DaemonPaths::ENV_VELMORA_DAEMON_SNAPSHOT_BASE_PATH)) return *base / sub;
  if (auto own = DaemonPaths::envPath(ownVariable)) return *own;
  return systemDefault();
}

const fs::path& computedOnce(app::os::ComputedOnce<fs::path>& cell, fs::path (*compute)()) {
  return cell.get([&] { return makeAbsolute(compute()); });
}

}  // namespace

fs::path makeAbsolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  if (path.empty()) return fs::current_path();
  return fs::current_path() / path;
}

std::optional<fs::path> DaemonPaths::envPath(const char* variableName) {
  const auto value = quill::util::EnvironmentVariable(variableName);
  if (!value) return std::nullopt;
  return quill::util::PathOfUtf8(*value);
}

// On Windows the profile folder of the process's account, whatever HOME says (a shell of another
// system may set it).
fs::path DaemonPaths::userHome() {
  if (!app::os::isWindows()) {
    if (const auto home = quill::util::EnvironmentVariable("HOME"); home && !home->empty()) return quill::util::PathOfUtf8(*home);
  }
  if (auto home = CurrentAccount::home()) return *home;
  throw quill::util::IllegalStateException("Cannot find the home directory of the current user");
}

fs::path DaemonPaths::getSystemDataDirectory() {
  switch (app::os::currentOs()) {
    case Os::Windows:
      if (auto local = envPath("LOCALAPPDATA")) return *local;
      return userHome() / "AppData" / "Local";
    case Os::Mac:
      return userHome() / "Library" / "Application Support";
    case Os::Linux:
      break;
  }
  if (auto xdg = envPath("XDG_DATA_HOME")) return *xdg;
  return userHome() / ".local" / "share";
}

fs::path DaemonPaths::getProductPath() { return fs::path("Velmora") / "Daemon"; }
fs::path DaemonPaths::getSystemDaemonDataDirectory() { return getSystemDataDirectory() / getProductPath(); }

std::string DaemonPaths::getBundleDirectoryName() { return app::os::isMac() ? "velmorad.app" : "velmorad"; }

fs::path DaemonPaths::getRelativeExecutablePath() {
  switch (app::os::currentOs()) {
    case Os::Windows:
      return fs::path("bin") / "velmorad.exe";
    case Os::Mac:
      return fs::path("Contents") / "MacOS" / "velmorad";
    case Os::Linux:
      break;
  }
  return fs::path("bin") / "velmorad";
}

fs::path DaemonPaths::computeDataDirectory() {
  return snapshotOr("data", ENV_VELMORA_DAEMON_DATA_DIRECTORY, [] { return getSystemDaemonDataDirectory() / "data"; });
}

fs::path DaemonPaths::computeBundlesDirectory() {
  return snapshotOr("bundles", ENV_VELMORA_DAEMON_BUNDLES_DIRECTORY,
                    [] { return getSystemDaemonDataDirectory() / "bundles"; });
}

fs::path DaemonPaths::computeCacheDirectory() {
  return snapshotOr("cache", ENV_VELMORA_DAEMON_CACHE_DIRECTORY, []() -> fs::path {
    switch (app::os::currentOs()) {
      case Os::Windows:
        return getSystemDaemonDataDirectory() / "cache";
      case Os::Mac:
        return userHome() / "Library" / "Caches" / getProductPath();
      case Os::Linux:
        break;
    }
    const auto cacheHome = envPath("XDG_CACHE_HOME");
    return (cacheHome ? *cacheHome : userHome() / ".cache") / getProductPath();
  });
}

fs::path DaemonPaths::computeLogDirectory() {
  return snapshotOr("logs", ENV_VELMORA_DAEMON_LOG_DIRECTORY, []() -> fs::path {
    if (app::os::isMac()) return userHome() / "Library" / "Logs" / getProductPath();
    return getSystemDaemonDataDirectory() / "logs";
  });
}

const fs::path& DaemonPaths::dataDirectory() {
  static app::os::ComputedOnce<fs::path> cell;
  return computedOnce(cell, &computeDataDirectory);
}
const fs::path& DaemonPaths::cacheDirectory() {
  static app::os::ComputedOnce<fs::path> cell;
  return computedOnce(cell, &computeCacheDirectory);
}
const fs::path& DaemonPaths::logDirectory() {
  static app::os::ComputedOnce<fs::path> cell;
  return computedOnce(cell, &computeLogDirectory);
}
const fs::path& DaemonPaths::bundlesDirectory() {
  static app::os::ComputedOnce<fs::path> cell;
  return computedOnce(cell, &computeBundlesDirectory);
}

fs::path DaemonPaths::currentBundleDirectory() { return bundlesDirectory() / "current"; }
fs::path DaemonPaths::currentDaemonExecutable() {
  return currentBundleDirectory() / quill::util::PathOfUtf8(getBundleDirectoryName()) / getRelativeExecutablePath();
}

std::string DaemonPaths::debugInfo() {
  const std::string pid = std::to_string(::getpid());
  const std::string socket = DaemonSocket::socketPath();
  const std::pair<const char*, std::string> lines[] = {
      {"PID:", pid},
      {"Socket:", socket},
      {"Executable:", quill::util::Utf8OfPath(currentDaemonExecutable())},
      {"Bundles dir:", quill::util::Utf8OfPath(bundlesDirectory())},
      {"Logs dir:", quill::util::Utf8OfPath(logDirectory())},
      {"Data dir:", quill::util::Utf8OfPath(dataDirectory())},
      {"Cache dir:", quill::util::Utf8OfPath(cacheDirectory())},
      {"Working dir:", quill::util::Utf8OfPath(makeAbsolute({}))},
  };
  std::string text;
  for (const auto& [label, value] : lines) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{:<13}{}", label, value);
  }
  return text;
}

bool EnvFuncs::isSnapshotEnvironment() {
  static const bool snapshot = quill::util::EnvironmentVariable(DaemonPaths::ENV_VELMORA_DAEMON_SNAPSHOT_BASE_PATH).has_value();
  return snapshot;
}

}  // namespace app::daemon::shared
