#pragma once
// The file-system side of installing a bundle: building it in a private staging directory and moving
// it into place in one rename, deleting bundle directories after ending what runs from them (or moving
// them aside as "stale-<uuid>"), and removing what earlier installations left behind.
//
// Every recursive delete and process kill under a bundle directory first checks the directory: it
// must be absolute, not a file-system root, and on Linux and macOS owned by this user
// (requireSafeBundleDirectory).

#include "applib/logger/logger.h"
#include "daemon/core/installation/rename_directory.h"
#include "daemon/core/installation/windows_retry.h"
#include "kernel/runtime/task.h"

#include <filesystem>
#include <functional>
#include <string>

namespace app::daemon::installation {

using LoggerPtr = std::shared_ptr<app::logger::Logger>;
using quill::runtime::Task;

struct BundleDirectoriesFuncs {
  // Refuses with IllegalStateException "Refusing to touch <dir>: <why>" a relative path, a root, or an
  // existing directory that this user does not own.
  static void requireSafeBundleDirectory(const std::filesystem::path& directory);
  // Ends the processes that run from it, then deletes it recursively (links not followed); a missing
  // directory is no failure. Raises one filesystem_error that carries every entry that failed (deleteTree).
  static Task<void> deleteBundleDirectory(std::filesystem::path directory, LoggerPtr logger);
  // Nothing for a missing directory; an I/O failure becomes the warning "Failed to delete <dir>".
  static Task<void> deleteBundleDirectorySafe(std::filesystem::path directory, LoggerPtr logger);
  // Deletes it, or on an I/O failure moves it to its sibling "stale-<uuid>".
  static Task<void> deleteOrMoveAsideBundleDirectory(std::filesystem::path directory, LoggerPtr logger);
  // tmp, then every "stale-*" entry of the bundles directory; never fails.
  static Task<void> deleteInstallationLeftovers(LoggerPtr logger);
  static Task<void> deleteInstallationLeftovers(std::filesystem::path bundlesDirectory, LoggerPtr logger);
};

struct StagedInstallFuncs {
  // The bundles directory's "tmp", computed once.
  static const std::filesystem::path& tempBundlesDirectory();
  // base/staging-<uuid>, filled by `stage`, then renamed onto `target` (which must not exist). The
  // staging directory is deleted when anything after its creation fails or is cancelled.
  static Task<void> stagedInstall(LoggerPtr logger, std::filesystem::path base, std::filesystem::path target,
                                  std::function<Task<void>(const std::filesystem::path&)> stage);
  // Copies the tree; links as links, an existing file is a failure, an existing directory is reused.
  static void copyIntoStaging(const std::filesystem::path& source, const std::filesystem::path& destination);
};

// A random version-4 UUID, 36 lower-case characters.
std::string randomUuidText();

}  // namespace app::daemon::installation
