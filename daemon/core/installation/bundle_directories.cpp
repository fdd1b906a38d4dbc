#include "daemon/core/installation/bundle_directories.h"

#include "daemon/core/installation/running_processes.h"
#include "daemon/core/shared/paths.h"
#include "kernel/base/errors.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace app::daemon::installation {

namespace fs = std::filesystem;
using quill::util::IllegalStateException;
using quill::util::IOException;

namespace {

const LoggerPtr& windowsFsLogger() {
  static const LoggerPtr logger = app::logger::taggedLogger("windows-fs");
  return logger;
}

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

bool isAccessDenied(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const fs::filesystem_error& error) {
    return error.code() == std::errc::permission_denied;
  } catch (...) {
    return false;
  }
}

// Deletes every entry below and then the directory itself, going on after a failed entry.
void deleteTree(const fs::path& directory) {
  std::vector<std::string> failures;
  std::function<void(const fs::path&)> remove = [&](const fs::path& at) {
    std::error_code error;
    const auto status = fs::symlink_status(at, error);
    if (error) {
      if (error != std::errc::no_such_file_or_directory) failures.push_back(at.string() + ": " + error.message());
      return;
    }
    if (status.type() == fs::file_type::directory) {
      std::error_code listError;
      for (fs::directory_iterator it(at, listError), end; !listError && it != end; it.increment(listError)) remove(it->path());
      if (listError) failures.push_back(at.string() + ": " + listError.message());
    }
    if (!fs::remove(at, error) && error) failures.push_back(at.string() + ": " + error.message());
  };
  remove(directory);
  if (failures.empty()) return;
  std::string message = "Cannot delete " + directory.string() + ":";
  for (const auto& failure : failures) message += "\n" + failure;
  throw IOException(message);
}

fs::path staleSibling(const fs::path& directory) { return directory.parent_path() / ("stale-" + randomUuidText()); }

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
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return;  // nothing there to delete or to run from
  if (info.st_uid != ::geteuid()) refuse("it is owned by user " + std::to_string(info.st_uid) + ", not by this user");
}

void BundleDirectoriesFuncs::deleteBundleDirectory(const fs::path& directory, const LoggerPtr& logger) {
  requireSafeBundleDirectory(directory);
  RunningProcessesFuncs::terminateProcessesRunningUnder(directory, logger);
  WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("delete " + directory.string(), [&] { deleteTree(directory); });
  logger->info("Deleted " + directory.string());
}

void BundleDirectoriesFuncs::deleteBundleDirectorySafe(const fs::path& directory, const LoggerPtr& logger) {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(directory, ignored))) return;
  try {
    deleteBundleDirectory(directory, logger);
  } catch (...) {
    if (!isIoFailure(std::current_exception())) throw;
    logger->warn("Failed to delete " + directory.string(), std::current_exception());
  }
}

void BundleDirectoriesFuncs::deleteOrMoveAsideBundleDirectory(const fs::path& directory, const LoggerPtr& logger) {
  try {
    deleteBundleDirectory(directory, logger);
    return;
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
  WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("move " + directory.string() + " to " + aside.string(),
                                                    [&] { fs::rename(directory, aside); });
  logger->info("Moved " + directory.string() + " to " + aside.string());
}

void BundleDirectoriesFuncs::deleteInstallationLeftovers(const LoggerPtr& logger) {
  deleteInstallationLeftovers(app::daemon::shared::DaemonPaths::bundlesDirectory(), logger);
}

void BundleDirectoriesFuncs::deleteInstallationLeftovers(const fs::path& bundlesDirectory, const LoggerPtr& logger) {
  try {
    deleteBundleDirectorySafe(bundlesDirectory / "tmp", logger);
    std::error_code error;
    if (!fs::is_directory(bundlesDirectory, error)) return;
    std::vector<fs::path> stale;
    try {
      for (const auto& entry : fs::directory_iterator(bundlesDirectory)) {
        if (entry.path().filename().string().rfind("stale-", 0) == 0) stale.push_back(entry.path());
      }
    } catch (...) {
      logger->warn("Cannot list " + bundlesDirectory.string(), std::current_exception());
      return;
    }
    for (const auto& entry : stale) deleteBundleDirectorySafe(entry, logger);
  } catch (...) {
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

void StagedInstallFuncs::stagedInstall(const LoggerPtr& logger, const fs::path& base, const fs::path& target,
                                       const std::function<void(const fs::path&)>& stage) {
  const fs::path staging = base / ("staging-" + randomUuidText());
  fs::create_directories(staging);
  try {
    logger->debug("Staging " + target.string() + " at " + staging.string());
    stage(staging);
    fs::rename(staging, target);
    logger->info("Installed " + target.string());
  } catch (...) {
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

void WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows(const std::string& description, const std::function<void()>& action,
                                                       app::os::Os os,
                                                       const std::function<void(std::chrono::milliseconds)>& pause) {
  if (os != app::os::Os::Windows) {
    action();
    return;
  }
  for (int attempt = 1;; ++attempt) {
    try {
      action();
      return;
    } catch (...) {
      const auto failure = std::current_exception();
      if (!isAccessDenied(failure) || attempt >= kAttempts) throw;
      windowsFsLogger()->debug(description + ": attempt " + std::to_string(attempt) + "/" + std::to_string(kAttempts) +
                                   " failed with AccessDeniedException",
                               failure);
      const auto wait = std::chrono::milliseconds(200 * attempt);
      if (pause) {
        pause(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  }
}

}  // namespace app::daemon::installation
