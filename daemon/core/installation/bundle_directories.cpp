#include "daemon/core/installation/bundle_directories.h"

#include "daemon/core/installation/running_processes.h"
#include "daemon/core/shared/paths.h"
#include "kernel/base/cancellation.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <openssl/rand.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

namespace app::daemon::installation {

namespace fs = std::filesystem;
using quill::util::IllegalStateException;
using quill::util::IOException;

namespace {

bool isIoFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const IOException&) {
    return true;
  } catch (const fs::filesystem_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

fs::path staleSibling(const fs::path& directory) { return directory.parent_path() / quill::util::PathOfUtf8("stale-" + randomUuidText()); }

}  // namespace

std::string randomUuidText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw IllegalStateException("No random bytes for a UUID");
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

void BundleDirectoriesFuncs::requireSafeBundleDirectory(const fs::path& directory) {
  const auto refuse = [&](const std::string& why) {
    throw IllegalStateException("Refusing to touch " + directory.string() + ": " + why);
  };
  if (!directory.is_absolute()) refuse("the path is not absolute");
  if (directory.relative_path().empty() || directory == directory.root_path()) refuse("it is a file-system root");
#if !defined(_WIN32)
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return;  // nothing there to delete or to run from
  if (info.st_uid != ::geteuid()) refuse("it is owned by user " + std::to_string(info.st_uid) + ", not by this user");
#endif
}

Task<void> BundleDirectoriesFuncs::deleteBundleDirectory(fs::path directory, LoggerPtr logger) {
  requireSafeBundleDirectory(directory);
  RunningProcessesFuncs::terminateProcessesRunningUnder(directory, logger);
  co_await WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("delete " + directory.string(), [&] { deleteTree(directory); });
  logger->info("Deleted " + directory.string());
}

Task<void> BundleDirectoriesFuncs::deleteBundleDirectorySafe(fs::path directory, LoggerPtr logger) {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(directory, ignored))) co_return;
  try {
    co_await deleteBundleDirectory(directory, logger);
  } catch (...) {
    if (!isIoFailure(std::current_exception())) throw;
    logger->warn("Failed to delete " + directory.string(), std::current_exception());
  }
}

Task<void> BundleDirectoriesFuncs::deleteOrMoveAsideBundleDirectory(fs::path directory, LoggerPtr logger) {
  try {
    co_await deleteBundleDirectory(directory, logger);
    co_return;
  } catch (...) {
    if (!isIoFailure(std::current_exception())) throw;
    const auto running = RunningProcessesFuncs::processesRunningUnder(directory, logger);
    std::string text;
    for (const auto& process : running) text += (text.empty() ? "" : "\n") + RunningProcessesFuncs::describe(process);
    logger->warn("Cannot delete " + directory.string() + ", moving it aside. Processes that run from it: " +
                     (text.empty() ? "none" : text),
                 std::current_exception());
  }
  const fs::path aside = staleSibling(directory);
  co_await WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("move " + directory.string() + " to " + aside.string(),
                                                             [&] { renameDirectory(directory, aside); });
  logger->info("Moved " + directory.string() + " to " + aside.string());
}

Task<void> BundleDirectoriesFuncs::deleteInstallationLeftovers(LoggerPtr logger) {
  co_await deleteInstallationLeftovers(app::daemon::shared::DaemonPaths::bundlesDirectory(), logger);
}

Task<void> BundleDirectoriesFuncs::deleteInstallationLeftovers(fs::path bundlesDirectory, LoggerPtr logger) {
  try {
    co_await deleteBundleDirectorySafe(bundlesDirectory / "tmp", logger);
    std::error_code error;
    if (!fs::is_directory(bundlesDirectory, error)) co_return;
    std::vector<fs::path> stale;
    try {
      for (const auto& entry : fs::directory_iterator(bundlesDirectory)) {
        if (entry.path().filename().string().rfind("stale-", 0) == 0) stale.push_back(entry.path());
      }
    } catch (...) {
      logger->warn("Cannot list " + bundlesDirectory.string(), std::current_exception());
      co_return;
    }
    for (const auto& entry : stale) co_await deleteBundleDirectorySafe(entry, logger);
  } catch (...) {
    quill::runtime::RethrowCancellation();
    // A refused directory is reported and left alone; leftovers never stop an installation.
    logger->warn("Cannot delete the installation leftovers in " + bundlesDirectory.string(), std::current_exception());
  }
}

const fs::path& StagedInstallFuncs::tempBundlesDirectory() {
  static std::mutex lock;
  static std::optional<fs::path> value;
  std::lock_guard guard(lock);
  if (!value) value = app::daemon::shared::DaemonPaths::bundlesDirectory() / "tmp";
  return *value;
}

Task<void> StagedInstallFuncs::stagedInstall(LoggerPtr logger, fs::path base, fs::path target,
                                             std::function<Task<void>(const fs::path&)> stage) {
  const fs::path staging = base / quill::util::PathOfUtf8("staging-" + randomUuidText());
  fs::create_directories(staging);
  try {
    logger->debug("Staging " + target.string() + " at " + staging.string());
    co_await stage(staging);
    renameDirectory(staging, target);
    logger->info("Installed " + target.string());
  } catch (...) {
    // Cancelled or failed, the staging directory goes, and the failure or cancellation goes on.
    std::error_code ignored;
    if (fs::remove_all(staging, ignored) == static_cast<std::uintmax_t>(-1) || ignored) {
      logger->warn("Failed to delete directory " + staging.string());
    } else {
      logger->debug("Deleted directory: " + staging.string());
    }
    throw;
  }
}

void StagedInstallFuncs::copyIntoStaging(const fs::path& source, const fs::path& destination) {
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace app::daemon::installation
