// The log file of a mode, the root level of logger.txt and the exit-code lines at the end of a log.

#include "daemon/logging/exit_code_log.h"
#include "daemon/logging/log_setup.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace app::daemon::logging {
namespace {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonExitCode;
using app::logger::Level;

// Binary mode keeps line endings as they are on disk, so the tests can compare exact bytes.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a fresh directory, removed with all it holds when the fixture is destroyed, so no
// log or level file is carried from one test into the next.
class LoggingTest : public ::testing::Test {
 protected:
  LoggingTest() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vl-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~LoggingTest() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LoggingTest, RootLevelFromTheLevelFile) {
  // Only DEBUG and TRACE change the level. Blanks around the line are tolerated, but the key is
  // case-sensitive, trailing words spoil the line, and WARN falls back to INFO like an empty file.
  const std::pair<const char*, Level> cases[] = {{"ROOT=DEBUG", Level::DEBUG}, {"  ROOT=DEBUG\n", Level::DEBUG},
                                                 {"ROOT=TRACE", Level::TRACE}, {"root=debug", Level::INFO},
                                                 {"ROOT=WARN", Level::INFO},   {"ROOT=DEBUG more", Level::INFO},
                                                 {"", Level::INFO}};
  for (const auto& [text, level] : cases) {
    std::ofstream(dir_ / "logger.txt", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(LoggerSetupFuncs::readRootLevel(dir_ / "logger.txt"), level) << text;
  }
  EXPECT_EQ(LoggerSetupFuncs::readRootLevel(dir_ / "none.txt"), Level::INFO);
}

TEST_F(LoggingTest, TheDaemonLogsToItsOwnFileAtTheRootLevel) {
  ::setenv("VELMORA_DAEMON_LOG_DIRECTORY", (dir_ / "logs").c_str(), 1);
  ::setenv("VELMORA_DAEMON_DATA_DIRECTORY", dir_.c_str(), 1);
  // The variables have to be set before this call, because the expected path is built from the
  // directory just named. They stay set for the rest of the process.
  const auto file = LoggerSetupFuncs::daemonLogFile();
  EXPECT_EQ(file, dir_ / "logs" / ("daemon-" + std::to_string(::getpid()) + ".log"));
  // withLogger hands back what the body returns, here 7. No logger.txt exists in dir_, so the
  // debug line is expected to be dropped.
  const int answer = LoggerSetupFuncs::withLogger(false, file, true, [] {
    const auto log = app::logger::taggedLogger("daemon");
    log->info("kept");
    log->debug("dropped at INFO");
    return 7;
  });
  EXPECT_EQ(answer, 7);
  const std::string text = readFile(file);
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LoggingTest, ExitCodeLinesAreAppendedAndReadBack) {
  const auto file = dir_ / "daemon-1.log";
  ExitCodeFuncs::appendExitCodeSafe(file, DaemonExitCode::Main::IDLE_EXIT);
  EXPECT_FALSE(fs::exists(file));  // never created
  std::ofstream(file) << "a log line\n";
  EXPECT_FALSE(ExitCodeFuncs::readExitCodeSafe(file));
  ExitCodeFuncs::appendFailureSafe(file, std::make_exception_ptr(quill::util::IllegalStateException("boom")));
  ExitCodeFuncs::appendExitCodeSafe(file, DaemonExitCode::Main::MAIN_FAILURE);
  const std::string text = readFile(file);
  EXPECT_NE(text.find("boom\n"), std::string::npos);
  // The expected line is 52 characters long with its newline, so this checks that it is the very
  // end of the file, with nothing written after it.
  EXPECT_EQ(text.substr(text.size() - 52), "{\"exitCode\":80,\"displayString\":\"MAIN_FAILURE (80)\"}\n");
  EXPECT_EQ(ExitCodeFuncs::readExitCodeSafe(file), DaemonExitCode::Main::MAIN_FAILURE);
  // Blank lines after the exit code are skipped when reading back.
  std::ofstream(file, std::ios::app) << "\n  \n";
  EXPECT_EQ(ExitCodeFuncs::readExitCodeSafe(file), DaemonExitCode::Main::MAIN_FAILURE);
  // A later line that is no exit-code record hides the earlier one, even though that is still in
  // the file.
  std::ofstream(file, std::ios::app) << std::string(5000, 'x') << "\n";
  EXPECT_FALSE(ExitCodeFuncs::readExitCodeSafe(file));
}

TEST_F(LoggingTest, OnlyTheLastNonBlankLineIsRead) {
  // Unknown fields and a missing final newline are accepted. The code must be a JSON integer
  // within int32_t: -2147483648 is the smallest that passes, and 2147483648 is one too large. A
  // displayString may be absent or null, but a number there rejects the whole line.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"{\"exitCode\":83,\"displayString\":\"IDLE_EXIT (83)\"}\n", 83},
      {"log line\r\n{\"exitCode\":88,\"future\":true}\r\n\r\n", 88},
      {"{\"exitCode\":1234}", 1234},
      {"{\"displayString\":\"IDLE_EXIT (83)\"}\n", std::nullopt},
      {"{\"exitCode\":83}\n2026-03-01 14:05:09.042Z INFO  daemon - later\n", std::nullopt},
      {"{\"exitCode\":\"83\"}\n", std::nullopt},
      {"{\"exitCode\":83.5}\n", std::nullopt},
      {"{\"exitCode\":-2147483648}\n", INT32_MIN},
      {"{\"exitCode\":2147483648}\n", std::nullopt},
      {"{\"exitCode\":18446744073709551615}\n", std::nullopt},
      {"{\"exitCode\":83,\"displayString\":83}\n", std::nullopt},
      {"{\"exitCode\":83,\"displayString\":null}\n", 83},
      {"[83]\n", std::nullopt},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
  };
  const auto file = dir_ / "daemon-2.log";
  for (const auto& [text, code] : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const auto read = ExitCodeFuncs::readExitCodeSafe(file);
    // Only the numeric code is compared, so a code such as 1234 can be checked by its number
    // alone.
    EXPECT_EQ(read ? std::optional<int32_t>(read->code()) : std::nullopt, code) << text;
  }
  EXPECT_FALSE(ExitCodeFuncs::readExitCodeSafe(dir_ / "missing.log"));
}

}  // namespace
}  // namespace app::daemon::logging
