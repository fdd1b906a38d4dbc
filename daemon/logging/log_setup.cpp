#include "daemon/logging/log_setup.h"

#include "daemon/core/shared/paths.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace app::daemon::logging {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonPaths;
using app::logger::Level;

namespace {

spdlog::level::level_enum spdlogLevel(Level level) {
  switch (level) {
    case Level::ERROR:
      return spdlog::level::err;
    case Level::WARN:
      return spdlog::level::warn;
    case Level::INFO:
      return spdlog::level::info;
    case Level::DEBUG:
      return spdlog::level::debug;
    case Level::TRACE:
      break;
  }
  return spdlog::level::trace;
}

std::shared_ptr<app::logger::Logger> makeLogger(bool console, const fs::path& logFile, bool rolling) {
  if (logFile.has_parent_path()) fs::create_directories(logFile.parent_path());
  const auto level = spdlogLevel(LoggerSetupFuncs::readRootLevel(DaemonPaths::dataDirectory() / "logger.txt"));
  std::vector<spdlog::sink_ptr> sinks;
  if (console) sinks.push_back(app::logger::consoleSink());
  sinks.push_back(rolling ? app::logger::rollingFileSink(logFile, kRollBytes, kRolledFiles)
                          : std::make_shared<spdlog::sinks::basic_file_sink_mt>(logFile.string()));
  for (auto& sink : sinks) sink->set_level(level);
  return std::make_shared<app::logger::SinkLogger>(std::move(sinks));
}

}  // namespace

fs::path LoggerSetupFuncs::logFile(const std::string& prefix) {
  const std::string shortName = std::getenv("VELMORAD_DEBUG_PORT") ? prefix + "-debug" : prefix + "-" + std::to_string(::getpid());
  return DaemonPaths::logDirectory() / (shortName + ".log");
}

fs::path LoggerSetupFuncs::daemonLogFile() { return logFile("daemon"); }

Level LoggerSetupFuncs::readRootLevel(const fs::path& levelFile) {
  std::ifstream in(levelFile, std::ios::binary);
  if (!in) return Level::INFO;
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string text = raw.str();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return Level::INFO;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (text == "ROOT=TRACE") return Level::TRACE;
  if (text == "ROOT=DEBUG") return Level::DEBUG;
  return Level::INFO;
}

LoggerSetupFuncs::Installed::Installed(bool console, const fs::path& logFile, bool rolling)
    : handle_(app::logger::Companion::instance()->setGlobalDelegate(makeLogger(console, logFile, rolling))) {}

LoggerSetupFuncs::Installed::~Installed() {
  try {
    handle_.close();
  } catch (...) {
    // Somebody exchanged the delegate meanwhile; the previous one is back all the same.
  }
}

}  // namespace app::daemon::logging
