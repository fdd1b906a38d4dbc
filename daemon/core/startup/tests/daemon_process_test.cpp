// The built daemon as a process: start-up files, the local API on its socket, the ways it ends.

#include "daemon_process.h"

#include <nlohmann/json.hpp>

#include <pwd.h>

namespace app::daemon::testing {
namespace {

using nlohmann::json;

std::optional<json> processInfo(const TempHome& home) {
  try {
    return json::parse(readFile(home.data() / "process_info.json"));
  } catch (...) {
    return std::nullopt;
  }
}

std::string phaseOf(const TempHome& home) {
  const auto info = processInfo(home);
  return info ? info->at("phase").get<std::string>() : "";
}

bool answers(const fs::path& socket) { return curl(socket, "GET", "/status").status == 200; }

bool logHas(const TempHome& home, pid_t pid, const std::string& text) {
  return readFile(logFileOf(home, pid)).find(text) != std::string::npos;
}

std::string lastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Start-up phases, socket_info, pid file and /status of one daemon; then a second daemon of the
// same data directory gives way with 81 and leaves the first one's files alone.
TEST(DaemonProcess, PublishesItsStartAndServesStatusAndASecondOneGivesWay) {
  SKIP_AS_ROOT();
  TempHome home;
  auto environment = home.environment();
  environment["VELMORA_DAEMON_DELAY_SERVER"] = "300";
  DaemonProcess daemon(home, environment);
  const std::vector<std::string> order = {"LOCK_ACQUIRED", "LOADING_STORAGE", "CONFIGURING", "SERVER_STARTING",
                                          "SERVER_STARTED"};
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    const auto phase = phaseOf(home);
    if (!phase.empty() && (seen.empty() || seen.back() != phase)) seen.push_back(phase);
    return phase == "SERVER_STARTED";
  })) << daemon.standardError();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "LOCK_ACQUIRED");  // held there by the server delay
  size_t at = 0;
  for (const auto& phase : seen) {
    const auto found = std::find(order.begin(), order.end(), phase);
    ASSERT_NE(found, order.end()) << phase;
    EXPECT_GE(static_cast<size_t>(found - order.begin()), at) << "phases out of order";
    at = found - order.begin();
  }
  const auto info = *processInfo(home);
  EXPECT_EQ(info.at("pid").get<int>(), daemon.pid());
  EXPECT_EQ(info.at("version"), "0.9.10154");
  EXPECT_TRUE(info.at("processToken").is_string());
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(readFile(home.data() / "process_info.json"));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"version", "pid", "processToken", "ageNanos", "phase"}));
  EXPECT_EQ(readFile(home.data() / "socket_info"), home.expectedSocket().string());
  // The PID file is there a moment before its line is: the line is what is awaited (a missing file
  // reads as empty).
  const std::string pidLine = std::to_string(daemon.pid()) + "\n";
  ASSERT_TRUE(eventually([&] { return readFile(home.data() / "pid") == pidLine; }));
  EXPECT_EQ(readFile(home.data() / "pid"), pidLine);

  const auto status = curl(home.expectedSocket(), "GET", "/status");
  ASSERT_EQ(status.status, 200);
  const auto body = json::parse(status.body);
  EXPECT_EQ(body.at("pid").get<int>(), daemon.pid());
  EXPECT_EQ(body.at("version"), "0.9.10154");
  EXPECT_EQ(body.at("processToken"), info.at("processToken"));
  struct stat socketInfo {};
  ASSERT_EQ(::lstat(home.expectedSocket().c_str(), &socketInfo), 0);
  EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
  EXPECT_EQ(socketInfo.st_mode & 0077, 0u) << "socket open to others";

  const std::string before = readFile(home.data() / "process_info.json");
  DaemonProcess second(home, home.environment(), "second");
  EXPECT_EQ(second.waitForExit(), 81);
  EXPECT_TRUE(logHas(home, second.pid(), "Another daemon is already running"));
  EXPECT_EQ(lastLine(readFile(logFileOf(home, second.pid()))), R"x({"exitCode":81,"displayString":"SECONDARY_INSTANCE (81)"})x");
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(readFile(home.data() / "process_info.json"), before);
  EXPECT_EQ(readFile(home.data() / "pid"), std::to_string(daemon.pid()) + "\n");
  EXPECT_EQ(readFile(home.data() / "socket_info"), home.expectedSocket().string());
  EXPECT_TRUE(answers(home.expectedSocket()));
}

TEST(DaemonProcess, IdleExitEndsWith83AndLogsWhy) {
  SKIP_AS_ROOT();
  TempHome home;
  writeFile(home.data() / "logger.txt", "ROOT=DEBUG\n");
  auto environment = home.environment();
  environment["VELMORA_DAEMON_IDLE_EXIT_TIMEOUT_SECONDS"] = "2";
  DaemonProcess daemon(home, environment);
  ASSERT_EQ(daemon.waitForExit(), 83) << daemon.standardError();
  const std::string log = readFile(logFileOf(home, daemon.pid()));
  const auto debug = log.find("No active client connections, will exit in 2s unless activity is detected");
  const auto expired = log.find("Idle timeout expired, shutting down");
  const auto bye = log.find("Bye");
  EXPECT_NE(debug, std::string::npos);
  EXPECT_NE(expired, std::string::npos);
  EXPECT_NE(bye, std::string::npos);
  EXPECT_LT(debug, expired);
  EXPECT_LT(expired, bye);
  EXPECT_EQ(lastLine(log), R"x({"exitCode":83,"displayString":"IDLE_EXIT (83)"})x");
}

TEST(DaemonProcess, ShutdownRequestEndsWith88) {
  SKIP_AS_ROOT();
  TempHome home;
  DaemonProcess daemon(home, home.environment());
  ASSERT_TRUE(eventually([&] { return answers(home.expectedSocket()); })) << daemon.standardError();
  EXPECT_EQ(curl(home.expectedSocket(), "POST", "/internal/shutdown", R"({"requesterProcessToken":null})").status, 400);
  const auto answer = curl(home.expectedSocket(), "POST", "/internal/shutdown", R"({"reason":"update","requesterProcessToken":null})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  ASSERT_EQ(daemon.waitForExit(), 88);
  const std::string log = readFile(logFileOf(home, daemon.pid()));
  EXPECT_NE(log.find("Shutdown requested: reason='update', requesterProcessToken=null"), std::string::npos);
  EXPECT_NE(log.find("Process shutdown requested via /internal/shutdown"), std::string::npos);
  EXPECT_NE(log.find("Bye (update)"), std::string::npos);
  EXPECT_EQ(lastLine(log), R"x({"exitCode":88,"displayString":"SHUTDOWN (88)"})x");
}

TEST(DaemonProcess, ADeletedSocketFileIsRecreatedWithoutANewPhase) {
  SKIP_AS_ROOT();
  TempHome home;
  auto environment = home.environment();
  environment["VELMORA_DAEMON_SOCKET_WATCH_PERIOD_MS"] = "50";
  DaemonProcess daemon(home, environment);
  ASSERT_TRUE(eventually([&] { return answers(home.expectedSocket()); })) << daemon.standardError();
  ASSERT_TRUE(eventually([&] { return phaseOf(home) == "SERVER_STARTED"; }));
  const std::string info = readFile(home.data() / "process_info.json");
  fs::remove(home.expectedSocket());
  ASSERT_TRUE(eventually([&] { return logHas(home, daemon.pid(), "Daemon socket was not present, recreating server"); }));
  ASSERT_TRUE(eventually([&] { return answers(home.expectedSocket()); }));
  EXPECT_EQ(readFile(home.data() / "process_info.json"), info);
  EXPECT_TRUE(daemon.running());
}

// Socket paths: the hash rule, the private fallback in /tmp, the override and its length limit.
TEST(DaemonProcess, SocketPathRules) {
  SKIP_AS_ROOT();
  const std::string userHash = hash32(::getpwuid(::geteuid())->pw_name);
  {
    TempHome home;
    auto environment = home.environment();
    const fs::path longRuntime = home.root() / std::string(70, 'r');
    fs::create_directories(longRuntime);
    environment["XDG_RUNTIME_DIR"] = longRuntime.string();
    DaemonProcess daemon(home, environment);
    const fs::path own = fs::path("/tmp") / ("velmorad-" + userHash);
    const fs::path expected = own / ("velmorad-" + hash32(home.data().string()));
    ASSERT_TRUE(eventually([&] { return answers(expected); })) << daemon.standardError();
    EXPECT_EQ(readFile(home.data() / "socket_info"), expected.string());
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0077, 0u);
  }
  {
    TempHome home;
    auto environment = home.environment();
    const fs::path directory = home.root() / "sockets" / "nested";  // created owner-only by the daemon
    environment["VELMORA_DAEMON_SOCKET_DIRECTORY"] = directory.string();
    DaemonProcess daemon(home, environment);
    ASSERT_TRUE(eventually([&] { return answers(directory / "qorl"); })) << daemon.standardError();
    EXPECT_EQ(readFile(home.data() / "socket_info"), (directory / "qorl").string());
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
  }
  {
    TempHome home;
    auto environment = home.environment();
    // 103 bytes of directory: with "/qorl" 108 bytes, which the 108-byte address cannot hold.
    std::string directory = home.root().string() + "/";
    directory += std::string(103 - directory.size(), 's');
    environment["VELMORA_DAEMON_SOCKET_DIRECTORY"] = directory;
    DaemonProcess daemon(home, environment);
    EXPECT_EQ(daemon.waitForExit(), 80);
    EXPECT_NE(daemon.standardError().find("Socket path is longer than 108 limit: " + directory + "/qorl"), std::string::npos)
        << daemon.standardError();
  }
}

TEST(DaemonProcess, BrokenConfigurationAndSwitchesLeaveTheStartUnchanged) {
  SKIP_AS_ROOT();
  TempHome home;
  writeFile(home.data() / "static_config.json", "[1, 2]");
  auto environment = home.environment();
  environment["VELMORA_DAEMON_OS_URI_SCHEME_HANDLER"] = "false";
  environment["VELMORA_DAEMON_DELAY_SERVER"] = "+200";
  DaemonProcess daemon(home, environment);
  ASSERT_TRUE(eventually([&] { return answers(home.expectedSocket()); })) << daemon.standardError();
  const std::string log = readFile(logFileOf(home, daemon.pid()));
  EXPECT_NE(log.find("Failed to load config from " + (home.data() / "static_config.json").string() + ", using default config"),
            std::string::npos);
  EXPECT_NE(log.find("System URI scheme handler is turned off"), std::string::npos);
  EXPECT_NE(log.find("Delaying server startup by 200ms (test mode)"), std::string::npos);
}

TEST(DaemonProcess, ADataDirectoryThatIsAFileEndsWith84) {
  SKIP_AS_ROOT();
  TempHome home;
  fs::remove_all(home.data());
  writeFile(home.data(), "not a directory");
  DaemonProcess daemon(home, home.environment());
  EXPECT_EQ(daemon.waitForExit(), 84);
  EXPECT_FALSE(daemon.standardError().empty());
}

// A socket that cannot be bound ends the daemon with 86; a data directory it cannot write its
// process information to, with 89.
TEST(DaemonProcess, StartFailuresAndTheirCodes) {
  SKIP_AS_ROOT();
  {
    TempHome home;
    writeFile(home.root() / "plain-file", "x");
    auto environment = home.environment();
    environment["VELMORA_DAEMON_SOCKET_DIRECTORY"] = (home.root() / "plain-file" / "sockets").string();
    DaemonProcess daemon(home, environment);
    EXPECT_EQ(daemon.waitForExit(), 86);
    const std::string log = readFile(logFileOf(home, daemon.pid()));
    EXPECT_NE(log.find("Failed to start the server"), std::string::npos) << log;
    EXPECT_EQ(lastLine(log), R"x({"exitCode":86,"displayString":"SERVER_START_FAILURE (86)"})x");
  }
  {
    TempHome home;
    fs::create_directories(home.data());
    fs::permissions(home.data(), fs::perms::owner_read | fs::perms::owner_exec);
    DaemonProcess daemon(home, home.environment());
    EXPECT_EQ(daemon.waitForExit(), 89);
    const std::string log = readFile(logFileOf(home, daemon.pid()));
    EXPECT_NE(log.find("Failed to publish the process info"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to write socket file"), std::string::npos);
    fs::permissions(home.data(), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace app::daemon::testing
