#pragma once
// Logging of one mode of the program for its whole run: the tagged logger's records go to the mode's
// file in the log directory (size-rolled for the daemon) and, when asked, to standard error. The root
// level comes from logger.txt in the data directory.

#include "applib/logger/logger.h"
#include "daemon/logging/appender.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

namespace app::daemon::logging {

inline constexpr size_t kRollBytes = 5 * 1024 * 1024;
inline constexpr size_t kRolledFiles = 8;

// "yyyy-MM-dd HH:mm:ss.SSSZ LEVEL logger - message": the level padded to five, the logger (the record's
// last tag, else "ROOT") cut to its last 32 characters. A failure below ERROR follows the message on its
// line in short form; at ERROR its whole report starts on the next line. No line end at the end.
std::string layoutLine(const app::logger::LogMessage& message, std::chrono::system_clock::time_point at,
                       std::string_view lineSeparator = app::logger::kLineSeparator);

struct LoggerSetupFuncs {
  // "<prefix>-<pid>" ("<prefix>-debug" with VELMORAD_DEBUG_PORT present, whatever its value).
  static std::string logFileShortName(const std::string& prefix, pid_t pid);
  // "<prefix>-<pid>.log" in the log directory; creates nothing.
  static std::filesystem::path logFile(const std::string& prefix);
  // The same, after creating the log directory.
  static std::filesystem::path logFilePath(const std::string& prefix);
  // The daemon's file: prefix "daemon", by default for this process.
  static std::filesystem::path daemonLogFile();
  static std::filesystem::path daemonLogFile(pid_t pid);
  // Exactly "ROOT=TRACE" or "ROOT=DEBUG" after trimming; anything else (or no file) is INFO.
  static app::logger::Level readRootLevel(const std::filesystem::path& levelFile);

  // Installs the set-up as the global delegate while body runs, and the previous one afterwards. While
  // it runs, LoggerContext::current() is its context.
  template <class F>
  static auto withLogger(bool console, const std::filesystem::path& logFile, bool rolling, F&& body) {
    Installed installed(console, logFile, rolling);
    return std::forward<F>(body)();
  }
  // A plain file "<prefix>-<pid>.log" in the log directory.
  template <class F>
  static auto withLogger(bool console, const std::string& prefix, F&& body) {
    return withLogger(console, logFilePath(prefix), false, std::forward<F>(body));
  }

 private:
  class Installed {
   public:
    Installed(bool console, const std::filesystem::path& logFile, bool rolling);
    ~Installed();

   private:
    std::shared_ptr<LoggerContext> context_;
    std::shared_ptr<LoggerContext> previousContext_;
    app::logger::DelegateHandle handle_;
  };
};

}  // namespace app::daemon::logging
