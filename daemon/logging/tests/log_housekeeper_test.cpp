// The housekeeper over a real log directory: earlier daemons, rolled and foreign files, the ten newest
// satellites kept, and the files of a daemon that still runs left alone.

#include "daemon/logging/log_housekeeper.h"

#include "applib/logger/recording_logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace app::daemon::logging {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The id of a process that has ended and been reaped.
int64_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

class LogHousekeeperTest : public ::testing::Test {
 protected:
  LogHousekeeperTest() {
    char pattern[] = "/tmp/vlh-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~LogHousekeeperTest() override { fs::remove_all(dir_); }

  // A file whose modification time is `age` seconds in the past.
  void file(const std::string& name, const std::string& text, int age) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename().string());
    return found;
  }
  fs::path dir_;
};

TEST_F(LogHousekeeperTest, EarlierDaemonsAreFoldedOldestFirstAndTheCurrentOneIsLeftAlone) {
  const std::string own = "daemon-" + std::to_string(::getpid());
  const std::string longer = own + "3";  // another process whose id starts with ours
  file(own + ".log", "mine\n", 50);
  file(own + ".2.log", "mine rolled\n", 60);
  file(longer + ".log", "newer", 10);
  file(longer + ".1.log", "older\n", 20);
  file("daemon-debug.log", "debug\n", 30);
  file("stderr.log", "never\n", 90);
  LogHousekeeper::consolidateLogs(dir_, [](int64_t) { return false; });
  EXPECT_EQ(readFile(dir_ / "daemon.log"), "----- daemon-debug.log -----\ndebug\n----- " + longer +
                                               ".1.log -----\nolder\n----- " + longer + ".log -----\nnewer");
  EXPECT_EQ(names(), (std::set<std::string>{own + ".log", own + ".2.log", "stderr.log", "daemon.log"}));
}

TEST_F(LogHousekeeperTest, TheFilesOfAnotherRunningDaemonAreNeverTouched) {
  const std::string running = "daemon-" + std::to_string(::getppid());
  const std::string ended = "daemon-" + std::to_string(endedPid());
  file(running + ".log", "running\n", 100);
  file(running + ".1.log", "running rolled\n", 200);
  file(ended + ".log", "ended\n", 100);
  LogHousekeeper::consolidateLogs(dir_);
  EXPECT_EQ(readFile(dir_ / "daemon.log"), "----- " + ended + ".log -----\nended\n");
  EXPECT_EQ(names(), (std::set<std::string>{running + ".log", running + ".1.log", "daemon.log"}));
}

TEST_F(LogHousekeeperTest, AllButTheTenNewestSatellitesAreFolded) {
  for (int i = 0; i < 12; ++i) file("launcher-" + std::to_string(i) + ".log", std::to_string(i) + "\n", 100 - i);
  file("daemon.2.log", "a rolled consolidation counts\n", 5);
  for (const char* name : {"stdout.log", "velmorad-helper.log", "satellite.log", "notes.txt"}) file(name, "x", 999);
  const auto recording = std::make_shared<app::logger::RecordingLogger>();
  {
    auto restore = app::logger::Companion::instance()->setGlobalDelegate(recording);
    LogHousekeeper::consolidateLogs(dir_, [](int64_t) { return false; });
  }
  EXPECT_EQ(readFile(dir_ / "satellite.log"),
            "x----- launcher-0.log -----\n0\n----- launcher-1.log -----\n1\n----- launcher-2.log -----\n2\n");
  EXPECT_FALSE(fs::exists(dir_ / "launcher-2.log"));
  EXPECT_TRUE(fs::exists(dir_ / "launcher-3.log"));
  EXPECT_TRUE(fs::exists(dir_ / "daemon.2.log"));
  std::vector<std::string> messages;
  for (const auto& record : recording->records) messages.push_back(record.message.value_or(""));
  EXPECT_EQ(messages, (std::vector<std::string>{"Found 0 previous daemon log files, no cleanup needed",
                                                "Found 13 satellite log files, consolidating...",
                                                "Consolidated 3 satellite files into satellite.log"}));

  LogHousekeeper::consolidateLogs(dir_, [](int64_t) { return false; });
  EXPECT_EQ(names().size(), 14u);  // ten satellites, three names never taken, notes.txt
}

TEST_F(LogHousekeeperTest, TheConsolidatedFileRollsAndAMissingDirectoryIsNoRun) {
  const std::string big(3 * 1024 * 1024, 'b');
  file("daemon-1.log", big, 30);
  file("daemon-2.log", big, 20);
  LogHousekeeper::consolidateLogs(dir_, [](int64_t) { return false; });
  EXPECT_TRUE(fs::exists(dir_ / "daemon.1.log"));
  EXPECT_EQ(fs::file_size(dir_ / "daemon.1.log") + fs::file_size(dir_ / "daemon.log"),
            2 * big.size() + 2 * std::string("----- daemon-1.log -----\n").size());
  EXPECT_NO_THROW(LogHousekeeper::consolidateLogs(dir_ / "missing"));
}

TEST(DaemonLogPid, ByName) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"daemon-4711.log", 4711}, {"daemon-4711.3.log", 4711}, {"daemon-debug.log", std::nullopt},
      {"daemon-.log", std::nullopt}, {"daemon-12x.log", std::nullopt}, {"launcher-4711.log", std::nullopt},
      {"daemon.log", std::nullopt}};
  for (const auto& [name, pid] : cases) EXPECT_EQ(LogHousekeeper::daemonLogPid(name), pid) << name;
}

}  // namespace
}  // namespace app::daemon::logging
