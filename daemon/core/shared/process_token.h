#pragma once
// The process token: a text that names one run of one process (the pid and the process's start, on
// Linux with the boot id), so that a reused pid is told apart. Tokens are compared as whole texts.
// The daemon's own version text sits here as well: both identify the running daemon.

#include "applib/os/os.h"
#include "applib/version/version.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::shared {

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses), the
// state (field 3) first, so field n is at n - 3; none when the file cannot be read or names no command.
std::optional<std::vector<std::string>> processStatFields(int64_t pid);

struct ProcessTokenFuncs {
  // "<pid>:" and the system's part: on Linux "<boot id as read, line feed included>:<field 22 of
  // /proc/<pid>/stat>", on Windows the creation FILETIME, on macOS the BSD start time; none for a pid
  // that names no process that can be read. Raises what the platform raises.
  static std::optional<std::string> processToken(int64_t pid);
  // Never raises: logs "Cannot compute process token for <pid>" and answers none.
  static std::optional<std::string> processTokenSafe(int64_t pid);
  static int64_t currentPid();

  // Portable pieces of the other systems' parts. A pid above 2^31-1 (or below 0) names no native
  // process, never a truncated one (4294967297 is not pid 1).
  static bool fitsNativePid(int64_t pid);
  // A FILETIME's two halves as one decimal count of 100 ns since 1601.
  static std::string fileTimeText(uint32_t high, uint32_t low);
  // The start of a BSD information record: "<seconds>.<microseconds, six digits>".
  static std::string bsdStartText(int64_t seconds, int64_t microseconds);
  static const std::optional<std::string>& currentProcessToken();

  // Each system's part of the token, or none. The Windows part is built on Windows only (elsewhere it
  // raises); the macOS part opens libproc on first use and raises where it cannot.
  static std::optional<std::string> windowsProcessToken(int64_t pid);
  static std::optional<std::string> macosProcessToken(int64_t pid);
};

// The running version: the trimmed text of VERSION-OVERRIDE in the bundle (Contents/VERSION-OVERRIDE
// on macOS) when it can be read, else the built-in one. Fixed once it has parsed; a text that does not
// parse fails every read with IllegalStateException "Can't parse current version <text>".
struct DaemonVersion {
  static constexpr const char* BUILT_IN = "0.9.10154";
  static constexpr const char* VERSION_OVERRIDE_FILE_NAME = "VERSION-OVERRIDE";
  static app::tool::version::Version CURRENT();
  // major.minor.patch, with "-" and a qualifier when there is one.
  static const std::string& CURRENT_STRING();
  // The trimmed override text of the running bundle; none when the bundle or the file cannot be read.
  static std::optional<std::string> readOverrideVersion();

  // Where a bundle keeps its override file on `os`.
  static std::filesystem::path overrideFileOf(const std::filesystem::path& bundle, app::os::Os os);
  // The file's text without surrounding white space; none when it is missing, unreadable or not UTF-8
  // (a blank file gives the empty text).
  static std::optional<std::string> readOverrideVersionIn(const std::filesystem::path& bundle, app::os::Os os);
  // The version of an override text, the built-in one for none; fails as CURRENT does.
  static app::tool::version::Version versionFrom(const std::optional<std::string>& overrideText);
};

// A version computed on its first read from the override that `readOverride` gives, then kept for
// good; a text that does not parse keeps nothing, so the next read reads the override again.
class LazyVersion {
 public:
  explicit LazyVersion(std::function<std::optional<std::string>()> readOverride) : readOverride_(std::move(readOverride)) {}
  app::tool::version::Version get();

 private:
  std::mutex lock_;
  std::function<std::optional<std::string>()> readOverride_;
  std::optional<app::tool::version::Version> value_;
};

}  // namespace app::daemon::shared
