// The daemon's line layout over real output, logger names and levels, and the size-rolled file.

#include "daemon/logging/log_levels.h"
#include "daemon/logging/log_setup.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace app::daemon::logging {
namespace {

namespace fs = std::filesystem;
using app::logger::Level;
using app::logger::LogMessage;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The daemon's directories are computed once per process: one directory for the whole suite.
class LogSetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vls-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("VELMORA_DAEMON_LOG_DIRECTORY", (dir_ / "logs").c_str(), 1);
    ::setenv("VELMORA_DAEMON_DATA_DIRECTORY", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  LogSetupTest() {
    ::unsetenv("VELMORAD_DEBUG_PORT");
    fs::remove_all(dir_ / "logs");
    fs::remove(dir_ / "logger.txt");
  }
  ~LogSetupTest() override { ::unsetenv("VELMORAD_DEBUG_PORT"); }
  // Logs the records through a real set-up and gives the file's text.
  std::string logged(const std::vector<LogMessage>& records) {
    const auto file = dir_ / "logs" / "daemon-1.log";
    LoggerSetupFuncs::withLogger(false, file, true, [&] {
      for (const auto& record : records) app::logger::Companion::instance()->log(record);
      return 0;
    });
    return readFile(file);
  }
  static inline fs::path dir_;
};

TEST_F(LogSetupTest, FileNamesPerMode) {
  EXPECT_EQ(LoggerSetupFuncs::daemonLogFile(4711), dir_ / "logs" / "daemon-4711.log");
  EXPECT_EQ(LoggerSetupFuncs::logFileShortName("launcher", 4711), "launcher-4711");
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  EXPECT_EQ(LoggerSetupFuncs::logFilePath("handle-uri"),
            dir_ / "logs" / ("handle-uri-" + std::to_string(::getpid()) + ".log"));
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  ::setenv("VELMORAD_DEBUG_PORT", "", 1);
  EXPECT_EQ(LoggerSetupFuncs::daemonLogFile(4711), dir_ / "logs" / "daemon-debug.log");
  EXPECT_EQ(LoggerSetupFuncs::logFileShortName("ssh-askpass", 1), "ssh-askpass-debug");
}

TEST_F(LogSetupTest, LinesFollowTheLayout) {
  const auto failure = std::make_exception_ptr(quill::util::IllegalStateException(
      "outer", std::make_exception_ptr(quill::util::IllegalArgumentException("inner"))));
  const std::string text = logged({
      {{"ssh", "connection"}, Level::INFO, "plain", nullptr},
      {{}, Level::WARN, "untagged", nullptr},
      {{std::string(8, 'a') + std::string(32, 'b')}, Level::INFO, "long name", nullptr},
      {{"w"}, Level::WARN, "short", failure},
      {{"e"}, Level::ERROR, std::nullopt, failure},
  });
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z )";
  const std::regex expected(stamp + "INFO  connection - plain\n" + stamp + "WARN  ROOT - untagged\n" + stamp +
                            "INFO  " + std::string(32, 'b') + " - long name\n" + stamp +
                            "WARN  w - short quill::util::IllegalStateException: outer\n"
                            "Caused by: quill::util::IllegalArgumentException: inner\n" +
                            stamp +
                            "ERROR e - null\n"
                            "quill::util::IllegalStateException: outer\n"
                            "Caused by: quill::util::IllegalArgumentException: inner\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogSetupTest, TheTimestampIsUtc) {
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(23) +
                  std::chrono::minutes(5) + std::chrono::seconds(9) + std::chrono::milliseconds(42);
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(layoutLine({{"t"}, Level::DEBUG, "m", nullptr}, at), "2026-03-01 23:05:09.042Z DEBUG t - m");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(LogSetupTest, LevelsAreHierarchicalAndReplacedAtRunTime) {
  std::ofstream(dir_ / "logger.txt") << "  ROOT=DEBUG\n";
  const auto file = dir_ / "logs" / "daemon-2.log";
  auto& service = *LogLevelsService::instance();
  LoggerSetupFuncs::withLogger(false, file, true, [&] {
    EXPECT_EQ(service.getLevels(), (std::map<std::string, Level>{{"ROOT", Level::DEBUG}}));
    service.setLevels({{"ROOT", Level::TRACE}, {"a", Level::WARN}, {"b", Level::WARN}});
    app::logger::Companion::instance()->log({{"a.c"}, Level::INFO, "a.c inherits WARN", nullptr});
    app::logger::Companion::instance()->log({{"x"}, Level::TRACE, "x at TRACE", nullptr});
    service.setLevels({{"ROOT", Level::TRACE}, {"a", Level::DEBUG}});
    EXPECT_EQ(service.getLevels(), (std::map<std::string, Level>{{"ROOT", Level::TRACE}, {"a", Level::DEBUG}}));
    EXPECT_EQ(LogLevels::instance().effective("b"), Level::TRACE);
    EXPECT_EQ(LogLevels::instance().effective("a.c"), Level::DEBUG);
    service.setLevels({});
    EXPECT_EQ(service.getLevels(), (std::map<std::string, Level>{{"ROOT", Level::INFO}}));
    return 0;
  });
  const std::string text = readFile(file);
  EXPECT_EQ(text.find("a.c inherits"), std::string::npos);
  EXPECT_NE(text.find("x at TRACE"), std::string::npos);
}

TEST_F(LogSetupTest, TheDaemonFileRollsAtFiveMegabytesIntoEightNumberedFiles) {
  const auto file = dir_ / "logs" / "daemon-3.log";
  const std::string chunk(64 * 1024, 'x');
  const auto rolled = [&](int index) { return dir_ / "logs" / ("daemon-3." + std::to_string(index) + ".log"); };
  const auto head = [&](const fs::path& path) { return readFile(path).substr(0, 64); };
  LoggerSetupFuncs::withLogger(false, file, true, [&] {
    const auto log = app::logger::taggedLogger("roll");
    for (int entry = 0; !fs::exists(rolled(1)); ++entry) log->info(std::to_string(entry) + " " + chunk);
    EXPECT_LE(fs::file_size(rolled(1)), kRollBytes);
    EXPECT_GT(fs::file_size(rolled(1)), kRollBytes - chunk.size() - 100);
    EXPECT_EQ(readFile(rolled(1)).substr(25, 10), "INFO  roll");
    const std::string first = head(rolled(1));
    while (!fs::exists(rolled(8))) log->info(chunk);
    EXPECT_EQ(head(rolled(8)), first);
    while (head(rolled(8)) == first) log->info(chunk);  // the ninth roll drops the oldest content
    return 0;
  });
  EXPECT_FALSE(fs::exists(rolled(9)));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(LogSetupTest, AFailingBodyRestoresTheDelegate) {
  const auto before = app::logger::Companion::instance()->globalDelegate();
  EXPECT_THROW(LoggerSetupFuncs::withLogger(false, dir_ / "logs" / "daemon-4.log", false,
                                            []() -> int { throw quill::util::IllegalStateException("body"); }),
               quill::util::IllegalStateException);
  EXPECT_EQ(app::logger::Companion::instance()->globalDelegate(), before);
}

TEST_F(LogSetupTest, AFileThatCannotBeOpenedLosesItsRecordsButTheBodyRuns) {
  // A directory where the file should be: neither a plain nor a rolled file can be opened there.
  for (const bool rolling : {false, true}) {
    const auto file = dir_ / "logs" / (rolling ? "daemon-5.log" : "launcher-5.log");
    fs::create_directories(file);
    const int answer = LoggerSetupFuncs::withLogger(false, file, rolling, [] {
      app::logger::taggedLogger("lost")->info("nowhere to go");
      return 5;
    });
    EXPECT_EQ(answer, 5) << rolling;
    EXPECT_TRUE(fs::is_directory(file));
  }
}

}  // namespace
}  // namespace app::daemon::logging
