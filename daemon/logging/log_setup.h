#pragma once
// Logging of one mode of the program for its whole run: the tagged logger's records go to the mode's
// file in the log directory (size-rolled for the daemon) and, when asked, to standard error. The root
// level comes from logger.txt in the data directory.

#include "applib/logger/logger.h"

#include <filesystem>
#include <functional>
#include <utility>

namespace app::daemon::logging {

inline constexpr size_t kRollBytes = 5 * 1024 * 1024;
inline constexpr size_t kRolledFiles = 8;

struct LoggerSetupFuncs {
  // "<prefix>-<pid>.log" in the log directory ("<prefix>-debug.log" with VELMORAD_DEBUG_PORT set).
  static std::filesystem::path logFile(const std::string& prefix);
  // The daemon's own file: prefix "daemon".
  static std::filesystem::path daemonLogFile();
  // Exactly "ROOT=TRACE" or "ROOT=DEBUG" after trimming; anything else (or no file) is INFO.
  static app::logger::Level readRootLevel(const std::filesystem::path& levelFile);

  // Installs the set-up as the global delegate while body runs, and the previous one afterwards.
  template <class F>
  static auto withLogger(bool console, const std::filesystem::path& logFile, bool rolling, F&& body) {
    Installed installed(console, logFile, rolling);
    return std::forward<F>(body)();
  }

 private:
  class Installed {
   public:
    Installed(bool console, const std::filesystem::path& logFile, bool rolling);
    ~Installed();

   private:
    app::logger::DelegateHandle handle_;
  };
};

}  // namespace app::daemon::logging
