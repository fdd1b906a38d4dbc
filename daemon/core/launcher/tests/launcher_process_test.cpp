// The launcher and the command modes as processes: bundles in a temporary home, the real daemon (or
// a stand-in that never publishes its start), installation into `current`.

#include "launcher_process.h"

#include "daemon/openssh/testing/loopback_ssh.h"

namespace app::daemon::testing {
namespace {

using nlohmann::json;

class Launch : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { removeStrippedProgram(); }

  void SetUp() override {
    SKIP_AS_ROOT();
    environment_ = home_.environment();
  }
  void TearDown() override {
    // Every daemon that a launcher left running is stopped, so no test outlives itself.
    const std::string recorded = readFile(home_.data() / "socket_info");
    const fs::path socket = recorded.empty() ? home_.expectedSocket() : fs::path(recorded);
    for (const auto pid : daemonPids()) {
      if (!stopDaemon(socket, pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  std::vector<int64_t> daemonPids() {
    std::vector<int64_t> pids;
    try {
      pids.push_back(json::parse(readFile(home_.data() / "process_info.json")).at("pid").get<int64_t>());
    } catch (...) {
    }
    return pids;
  }
  fs::path bundles() const { return home_.root() / "bundles"; }
  fs::path installed() const { return bundles() / "current" / "velmorad" / "bin" / "velmorad"; }
  // `current` made directly, without an installation.
  void placeInstalled(const fs::path& program = strippedProgram()) { makeBundle(bundles() / "current" / "velmorad", std::nullopt, program); }

  RunResult launch(const fs::path& program, const std::vector<std::string>& args = {}) {
    return runMode(home_, environment_, program, args);
  }

  TempHome home_;
  std::map<std::string, std::string> environment_;
};

TEST_F(Launch, AFirstLaunchInstallsStartsTheDaemonAndPrintsItsLine) {
  const fs::path candidate = makeBundle(home_.root() / "b1" / "velmorad");
  const auto first = launch(candidate);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1) << first.out;
  const auto line = nlohmann::ordered_json::parse(first.out);
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"pid", "processToken", "version", "socketPath", "bundlesDirectory", "dataDirectory",
                                            "logDirectory", "cacheDirectory"}));
  EXPECT_EQ(line.at("version"), "0.9.10154");
  EXPECT_EQ(line.at("socketPath"), home_.expectedSocket().string());
  EXPECT_EQ(line.at("bundlesDirectory"), bundles().string());
  EXPECT_EQ(line.at("dataDirectory"), home_.data().string());
  const auto status = json::parse(curl(home_.expectedSocket(), "GET", "/status").body);
  EXPECT_EQ(status.at("pid"), line.at("pid"));
  EXPECT_EQ(status.at("processToken"), line.at("processToken"));
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(has(first.err, "Installing: no installed version")) << first.err;
  EXPECT_FALSE(fs::exists(bundles() / "tmp"));
  EXPECT_TRUE(fs::exists(home_.logs() / "stdout.log"));

  // A second launch finds the running daemon and starts nothing.
  const auto second = launch(candidate);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(json::parse(second.out).at("pid"), line.at("pid"));
  EXPECT_TRUE(has(second.err, "Skipping installation: installed 0.9.10154 is the same or newer than target 0.9.10154"));
  EXPECT_FALSE(has(second.err, "Launching the main process"));

  struct Case {
    fs::path program;
    std::vector<std::string> args;
    int exitCode;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {installed(), {"--require-version", "0.9.10154"}, 0, "Keeping the installed daemon: installed 0.9.10154 is the same or newer than target 0.9.10154"},
      {installed(), {"--require-version", "0.9.10155"}, 42, "Installation required: installed 0.9.10154 is older than target 0.9.10155"},
      {installed(), {"--require-version", "0.9.1-snapshot"}, 42, "Installation required: forced by the snapshot target 0.9.1-SNAPSHOT"},
      {installed(), {}, 92, "Missing argument `--require-version`"},
      {installed(), {"--require-version"}, 92, "--require-version requires an argument"},
      {candidate, {"--require-version", "0.9.10154"}, 92, "Unsupported argument `--require-version`: running not yet installed bundle"},
      {candidate, {"Run"}, 92, "Unknown argument: Run"},
  };
  for (const auto& c : cases) {
    const auto result = launch(c.program, c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.logged << "\n" << result.err;
    EXPECT_TRUE(has(result.err, c.logged)) << result.err;
    if (c.exitCode != 0) {
      EXPECT_EQ(result.out, "");
    }
  }
}

// The build lays the daemon out as its bundle; launched from there it installs that folder's two
// programs and nothing of the build tree around it.
TEST_F(Launch, TheBuildsBundleInstallsTheDaemonAndItsAskpassAlone) {
  const auto run = launch(fs::path(VELMORAD_BUNDLE) / "bin" / "velmorad");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> installedFiles;
  const fs::path current = bundles() / "current";
  for (const auto& entry : fs::recursive_directory_iterator(current)) installedFiles.push_back(fs::relative(entry.path(), current).string());
  std::sort(installedFiles.begin(), installedFiles.end());
  EXPECT_EQ(installedFiles, std::vector<std::string>({"velmorad", "velmorad/bin", "velmorad/bin/askpass", "velmorad/bin/velmorad"}));
  const auto status = json::parse(curl(home_.expectedSocket(), "GET", "/status").body);
  EXPECT_EQ(status.at("pid"), json::parse(run.out).at("pid"));
}

TEST_F(Launch, ANewerBundleStopsTheDaemonBacksUpCurrentAndRemovesLeftovers) {
  const auto first = launch(makeBundle(home_.root() / "b1" / "velmorad"));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const int64_t oldPid = json::parse(first.out).at("pid");
  writeFile(bundles() / "tmp" / "staging-left" / "x", "x");
  writeFile(bundles() / "stale-1234" / "x", "x");
  writeFile(bundles() / "stale" / "x", "x");

  const auto second = launch(makeBundle(home_.root() / "b2" / "velmorad", "0.9.10155"));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const auto line = json::parse(second.out);
  EXPECT_EQ(line.at("version"), "0.9.10155");
  EXPECT_NE(line.at("pid").get<int64_t>(), oldPid);
  EXPECT_FALSE(alive(oldPid));
  EXPECT_TRUE(has(second.err, "Installing: installed 0.9.10154 is older than target 0.9.10155"));
  EXPECT_TRUE(has(second.err, "POST /internal/shutdown -> 200"));
  EXPECT_TRUE(has(second.err, "Existing daemon process exited gracefully: "));
  EXPECT_TRUE(has(readFile(logFileOf(home_, static_cast<pid_t>(oldPid))), "\"exitCode\":88"));
  EXPECT_EQ(readFile(bundles() / "current" / "velmorad" / "VERSION-OVERRIDE"), "0.9.10155\n");
  EXPECT_TRUE(fs::exists(bundles() / "current.backup" / "velmorad" / "bin" / "velmorad"));
  EXPECT_FALSE(fs::exists(bundles() / "current.backup" / "velmorad" / "VERSION-OVERRIDE"));
  EXPECT_FALSE(fs::exists(bundles() / "tmp"));
  EXPECT_FALSE(fs::exists(bundles() / "stale-1234"));
  EXPECT_TRUE(fs::exists(bundles() / "stale" / "x"));
  EXPECT_FALSE(fs::exists(home_.data() / "installation_process_info.json"));

  // An older bundle keeps the newer installation.
  const auto older = launch(home_.root() / "b1" / "velmorad" / "bin" / "velmorad");
  ASSERT_EQ(older.exitCode, 0) << older.err;
  EXPECT_TRUE(has(older.err, "Skipping installation: installed 0.9.10155 is the same or newer than target 0.9.10154"));
  EXPECT_EQ(json::parse(older.out).at("pid"), line.at("pid"));
}

TEST_F(Launch, ADaemonThatCannotBeAskedToStopIsEndedToTakeItsLock) {
  placeInstalled();
  auto environment = home_.environment();
  environment["VELMORA_DAEMON_DELAY_SERVER"] = "600000";  // holds the lock, never serves
  DaemonProcess holder(home_, environment);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.data() / "process_info.json"); }));

  const auto result = launch(makeBundle(home_.root() / "b2" / "velmorad", "0.9.10155"));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(has(result.err, "Terminated the main process " + std::to_string(holder.pid())));
  EXPECT_TRUE(has(result.err, "Acquired instance lock (attempt 1/10)"));
  EXPECT_TRUE(holder.waitForExit().has_value());
  EXPECT_EQ(json::parse(result.out).at("version"), "0.9.10155");
}

TEST_F(Launch, WhileOneBundleInstallsAnotherInstallerAndTheInstalledLauncherStepAside) {
  placeInstalled();
  environment_["VELMORA_DAEMON_DELAY_INSTALLATION"] = "600000";
  ModeRun installer(home_, environment_, makeBundle(home_.root() / "b2" / "velmorad", "0.9.10155"), {});
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.data() / "installation_process_info.json"); }));

  const auto second = launch(makeBundle(home_.root() / "b3" / "velmorad", "0.9.10156"));
  EXPECT_EQ(second.exitCode, 44) << second.err;
  EXPECT_TRUE(has(second.err, "Another installation is already running, retry later"));

  const auto installedLauncher = launch(installed(), {"--require-version", "0.9.10154"});
  EXPECT_EQ(installedLauncher.exitCode, 96) << installedLauncher.err;
  EXPECT_TRUE(has(installedLauncher.err, "This bundle is currently installed, exiting to allow concurrent installation " +
                                             std::to_string(installer.pid())));
}

TEST_F(Launch, ADaemonThatIsStartingIsAwaitedNotStartedTwice) {
  placeInstalled();
  auto environment = home_.environment();
  environment["VELMORA_DAEMON_DELAY_SERVER"] = "1500";
  DaemonProcess starting(home_, environment);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.data() / "process_info.json"); }));

  const auto result = launch(makeBundle(home_.root() / "b1" / "velmorad"));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(json::parse(result.out).at("pid").get<int64_t>(), starting.pid());
  EXPECT_TRUE(has(result.err, "Main process is already starting up, awaiting it instead of launching another one: version=0.9.10154, pid=" +
                                  std::to_string(starting.pid())));
  EXPECT_FALSE(has(result.err, "Launching the main process"));
}

TEST_F(Launch, ADaemonOnTheSocketOfSocketInfoIsReused) {
  placeInstalled();
  auto environment = home_.environment();
  fs::create_directories(home_.root() / "other");
  ::chmod((home_.root() / "other").c_str(), 0700);
  environment["VELMORA_DAEMON_SOCKET_DIRECTORY"] = (home_.root() / "other").string();
  DaemonProcess daemon(home_, environment);
  const fs::path socket = home_.root() / "other" / "qorl";
  ASSERT_TRUE(eventually([&] { return curl(socket, "GET", "/status").status == 200; })) << daemon.standardError();

  const auto result = launch(makeBundle(home_.root() / "b1" / "velmorad"));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto line = json::parse(result.out);
  EXPECT_EQ(line.at("socketPath"), socket.string());
  EXPECT_EQ(line.at("pid").get<int64_t>(), daemon.pid());
  EXPECT_TRUE(has(result.err, "Daemon is responding at '" + socket.string() + "' - reusing"));
  curl(socket, "POST", "/internal/shutdown", R"({"reason":"test","requesterProcessToken":null})");
  EXPECT_EQ(daemon.waitForExit(), 88);
}

TEST_F(Launch, StaleRuntimeFilesDoNotStopANewStart) {
  placeInstalled();
  writeFile(home_.data() / "pid", "999999\n");
  writeFile(home_.data() / "socket_info", (home_.root() / "gone.sock").string());
  writeFile(home_.data() / "process_info.json",
            R"({"version":"0.9.10154","pid":1,"processToken":"1:other-boot:5","ageNanos":99000000000,"phase":"SERVER_STARTED"})");
  const auto result = launch(makeBundle(home_.root() / "b1" / "velmorad"));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const int64_t pid = json::parse(result.out).at("pid");
  EXPECT_NE(pid, 1);
  EXPECT_TRUE(has(result.err, "Daemon launched (" + std::to_string(pid) + ")"));
  ASSERT_TRUE(eventually([&] { return readFile(home_.data() / "pid") == std::to_string(pid) + "\n"; }));
  EXPECT_EQ(readFile(home_.data() / "socket_info"), home_.expectedSocket().string());
}

TEST_F(Launch, ADaemonThatNeverPublishesItsStartIsEndedAndItsOwnExitIsPassedOn) {
  placeInstalled(FAKE_DAEMON_BINARY);
  environment_["VELMORA_DAEMON_STARTUP_STATUS_POLL_TIMEOUT_MS"] = "300";
  const fs::path candidate = makeBundle(home_.root() / "b1" / "velmorad");
  {
    const auto result = launch(candidate);
    EXPECT_EQ(result.exitCode, 48) << result.err;
    EXPECT_TRUE(has(result.err, "Skipping installation: installed 99.0.0 is the same or newer than target 0.9.10154"));
    EXPECT_TRUE(has(result.err, "Produced no process info - killing launched process"));
    const auto at = result.err.find("Daemon launched (");
    ASSERT_NE(at, std::string::npos);
    const int64_t child = std::stoll(result.err.substr(at + 17));
    EXPECT_TRUE(has(result.err, "Terminated the main process " + std::to_string(child)));
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
  }
  environment_["VELMORA_DAEMON_STARTUP_STATUS_POLL_TIMEOUT_MS"] = "1000";
  struct Case {
    const char* daemonExit;
    int exitCode;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"84", 84, "unexpectedly exited with code DIRECTORIES_FAILURE (84)"},
      {"0", 47, "unexpectedly exited with code SUCCESS (0)"},
      {"81", 41, "Foreign main process produced no process info. Awaited foreign main process: null"},
  };
  for (const auto& c : cases) {
    environment_["FAKE_DAEMON_EXIT"] = c.daemonExit;
    const auto result = launch(candidate);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_TRUE(has(result.err, c.logged)) << result.err;
  }
}

TEST_F(Launch, ADaemonWaitingForADebuggerIsReportedAtOnce) {
  placeInstalled(FAKE_DAEMON_BINARY);
  environment_["VELMORAD_MAIN_PROCESS_DEBUG_PORT"] = "5005";
  environment_["FAKE_DAEMON_ENV_FILE"] = (home_.root() / "daemon-env").string();
  const auto result = launch(makeBundle(home_.root() / "b1" / "velmorad"));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto line = json::parse(result.out);
  const int64_t child = line.at("pid");
  EXPECT_EQ(line.at("version"), "0.9.10154");  // the launcher's own: the daemon was never asked
  EXPECT_EQ(line.at("socketPath"), home_.expectedSocket().string());
  EXPECT_FALSE(has(result.err, "Checking if daemon is responding (1)"));
  ASSERT_TRUE(eventually([&] { return readFile(home_.root() / "daemon-env") == "5005"; }));
  ::kill(static_cast<pid_t>(child), SIGKILL);
}

// The recorded process of process_info.json, with a token as the daemon computes it.
std::string processTokenOf(pid_t pid) {
  const std::string boot = readFile("/proc/sys/kernel/random/boot_id");  // line feed and all
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> parts;
  for (std::string field; fields >> field;) parts.push_back(field);
  return std::to_string(pid) + ":" + boot + ":" + parts.at(19);
}

TEST_F(Launch, AHungDaemonIsEndedAndANewOneStarted) {
  placeInstalled();
  ModeRun hung(home_, environment_, FAKE_DAEMON_BINARY, {"run"});
  const json record = {{"version", "0.9.10154"},
                       {"pid", hung.pid()},
                       {"processToken", processTokenOf(hung.pid())},
                       {"ageNanos", 40'000'000'000LL},
                       {"phase", "SERVER_STARTING"}};
  writeFile(home_.data() / "process_info.json", record.dump());
  const auto result = launch(makeBundle(home_.root() / "b1" / "velmorad"));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(has(result.err, "Main process did not become responsive in 30s: version=0.9.10154, pid=" + std::to_string(hung.pid())));
  // Only a launcher that killed it lets the hung process end; otherwise the fixture kills it.
  ASSERT_TRUE(has(result.err, "Killing main process: version=0.9.10154, pid=" + std::to_string(hung.pid()))) << result.err;
  EXPECT_EQ(hung.finish().exitCode, -SIGTERM);
  EXPECT_NE(json::parse(result.out).at("pid").get<int64_t>(), hung.pid());
}

TEST_F(Launch, CommandModesCheckTheirArgumentsAndWhereTheyRunFrom) {
  placeInstalled();
  const fs::path candidate = makeBundle(home_.root() / "b1" / "velmorad");
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string logPrefix;
    std::string logged;
  };
  const std::string notInstalled = "The daemon must be run from " + installed().string();
  const std::vector<Case> cases = {
      {candidate, {"--version"}, 0, "0.9.10154\n", "", ""},
      {candidate, {"--version", "x"}, 92, "", "", ""},
      {installed(), {"handleUri"}, 92, "", "handle-uri", "Expecting 2 arguments, got 1"},
      {installed(), {"handleUri", "velmora://a", "b"}, 92, "", "handle-uri", "Expecting 2 arguments, got 3"},
      {candidate, {"handleUri", "velmora://a b"}, 93, "", "handle-uri", notInstalled},
      {installed(), {"handleUri", "VELMORA://open"}, 92, "", "handle-uri", "Unsupported URI scheme 'VELMORA'. Expecting 'velmora'"},
      {installed(), {"handleUri", "/bare/path"}, 92, "", "handle-uri", "Unsupported URI scheme 'null'. Expecting 'velmora'"},
      {installed(), {"handleUri", "velmora://open x"}, 92, "", "handle-uri", "Invalid URI"},
      {installed(), {"handleUri", "velmora://\"x\""}, 92, "", "handle-uri", "Invalid URI"},
      {installed(), {"sshAskpass", "session"}, 92, "", "ssh-askpass", "Expecting 3 arguments, got 2"},
      {candidate, {"sshAskpass", "session", "Password:"}, 93, notInstalled + "\n", "ssh-askpass", ""},
  };
  for (const auto& c : cases) {
    const auto result = launch(c.program, c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args.back() << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.args.back();
    if (!c.logged.empty()) {
      EXPECT_TRUE(has(modeLogs(home_, c.logPrefix), c.logged)) << c.logged;
    }
  }
  EXPECT_FALSE(fs::exists(home_.data() / "process_info.json")) << "a refused mode started a daemon";
}

TEST_F(Launch, TheVersionComesFromTheBundlesOverrideFile) {
  struct Case {
    std::string override;
    int exitCode;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  1.2.3-snapshot", 0, "1.2.3-SNAPSHOT\n"}, {"2.0", 0, "2.0.0\n"}, {"1.2.3 beta", 0, "1.2.3-BETA\n"},
      {"1.2.3.4", 1, ""},                           {"1.2.x", 1, ""},      {"  ", 1, ""},
  };
  int bundle = 0;
  for (const auto& c : cases) {
    const auto program = makeBundle(home_.root() / ("v" + std::to_string(++bundle)) / "velmorad", c.override);
    const auto result = launch(program, {"--version"});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.override << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.override;
    if (c.exitCode != 0) {
      const auto trimmed = c.override.substr(std::min(c.override.find_first_not_of(' '), c.override.size()));
      EXPECT_TRUE(has(result.err, "Can't parse current version " + trimmed)) << result.err;
    }
  }
}

TEST_F(Launch, CommandModesReachTheRunningDaemon) {
  placeInstalled();
  DaemonProcess daemon(home_, home_.environment());
  ASSERT_TRUE(eventually([&] { return curl(home_.expectedSocket(), "GET", "/status").status == 200; })) << daemon.standardError();

  const auto handed = launch(installed(), {"handleUri", "velmora://open/x?token=secret#f"});
  EXPECT_EQ(handed.exitCode, 0) << modeLogs(home_, "handle-uri");
  const auto uriLog = modeLogs(home_, "handle-uri");
  EXPECT_TRUE(has(uriLog, "Requested URI: 'velmora://open/x'"));
  EXPECT_TRUE(has(uriLog, "URI is sent to the daemon"));
  EXPECT_FALSE(has(uriLog, "secret"));

  // No OpenSSH run registered this session, so the daemon refuses it and the mode fails as it does for
  // any answer but 200.
  const auto asked = launch(installed(), {"sshAskpass", "session", "Enter", "passphrase:"});
  EXPECT_EQ(asked.exitCode, 100);
  EXPECT_EQ(asked.out, "");
  EXPECT_TRUE(has(modeLogs(home_, "ssh-askpass"), "Call to askpass service failed: 500 Internal Server Error"))
      << modeLogs(home_, "ssh-askpass");
  EXPECT_TRUE(daemon.running());
}

TEST_F(Launch, OpenSshLogsInWithThePassphraseThatTheAskpassModeGetsFromTheDaemon) {
  namespace ssh = app::daemon::openssh::testing;
  placeInstalled();
  auto daemonEnvironment = home_.environment();
  daemonEnvironment["VELMORA_DAEMON_SSH_ASKPASS_MIRROR_PROMPT"] = "true";
  DaemonProcess daemon(home_, daemonEnvironment);
  ASSERT_TRUE(eventually([&] { return curl(home_.expectedSocket(), "GET", "/status").status == 200; })) << daemon.standardError();

  // This daemon answers every question with the question itself, so the key's passphrase is the
  // question OpenSSH asks for it: the login works only when that text went to the daemon whole and its
  // answer came back to OpenSSH whole.
  ssh::LoopbackSshd sshd;
  const fs::path keyFile = home_.root() / "id_prompted";
  const auto key = ssh::makeKey(keyFile, "Enter passphrase for key '" + keyFile.string() + "': ");
  sshd.authorize(key);
  const fs::path config = sshd.writeClientConfig("askpass", {sshd.knownHostsLine()}, {"IdentityFile " + keyFile.string()});
  // OpenSSH runs its prompt program with the question as the only argument; the wrapper puts the mode
  // word and the session in front, as the daemon's OpenSSH runner does.
  const fs::path askpass = home_.root() / "askpass.sh";
  writeFile(askpass, "#!/bin/sh\nexec '" + installed().string() + "' sshAskpass session-7 \"$@\"\n");
  ::chmod(askpass.c_str(), 0700);

  auto environment = environment_;
  environment["SSH_ASKPASS"] = askpass.string();
  environment["SSH_ASKPASS_REQUIRE"] = "force";
  const auto login = ssh::runCommand({"ssh", "-F", config.string(), "-p", std::to_string(sshd.port()), "-o", "BatchMode=no",
                                      ssh::LoopbackSshd::currentUser() + "@127.0.0.1", "echo", "logged-in"},
                                     environment);
  EXPECT_EQ(login.exitCode, 0) << login.output << "\n" << modeLogs(home_, "ssh-askpass");
  EXPECT_TRUE(has(login.output, "logged-in")) << login.output;
  EXPECT_TRUE(has(modeLogs(home_, "ssh-askpass"), "Velmora Daemon SSH Askpass Handler v0.9.10154"));
  EXPECT_TRUE(daemon.running());
}

TEST_F(Launch, AnInstanceLockHeldByAProcessNobodyRecordedEndsTheInstallationWith45) {
  placeInstalled();
  ModeRun holder(home_, environment_, FAKE_DAEMON_BINARY, {"holdLock"});
  ASSERT_TRUE(eventually([&] { return holder.outputSoFar() == "held\n"; }));

  const fs::path bundle = home_.root() / "b2" / "velmorad";
  const auto result = launch(makeBundle(bundle, "0.9.10155"));
  EXPECT_EQ(result.exitCode, 45) << result.err;
  size_t tries = 0;
  for (size_t at = 0; (at = result.err.find("Can't find the process holding lock (", at)) != std::string::npos; ++at) ++tries;
  EXPECT_EQ(tries, 11u);
  EXPECT_TRUE(has(result.err, "Failed to install " + bundle.string() + " to " + bundles().string() +
                                  " after 10 retries (unable to take lock)"))
      << result.err;
  // The exit skips every clean-up: the installer's record stays, `current` is untouched.
  EXPECT_TRUE(fs::exists(home_.data() / "installation_process_info.json"));
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_FALSE(fs::exists(bundles() / "current" / "velmorad" / "VERSION-OVERRIDE"));
  EXPECT_FALSE(fs::exists(bundles() / "current.backup"));
  EXPECT_EQ(holder.outputSoFar(), "held\n");
}

TEST_F(Launch, ADaemonThatCannotBeStartedEndsTheModesThatNeedItWith46) {
  placeInstalled();
  // The daemon's standard output goes to logs/stdout.log, which cannot be opened as a file.
  fs::create_directories(home_.logs() / "stdout.log");
  struct Case {
    std::vector<std::string> args;
    std::string logPrefix;
  };
  const std::vector<Case> cases = {
      {{"--require-version", "0.9.10154"}, "launcher"},
      {{"sshAskpass", "session", "Password:"}, "ssh-askpass"},
      {{"handleUri", "velmora://open/x"}, "handle-uri"},
  };
  for (const auto& c : cases) {
    const auto result = launch(installed(), c.args);
    EXPECT_EQ(result.exitCode, 46) << c.args.front() << "\n" << result.err;
    EXPECT_EQ(result.out, "") << c.args.front();
    const auto logged = modeLogs(home_, c.logPrefix);
    EXPECT_TRUE(has(logged, "Failed to launch the main process")) << logged;
    EXPECT_TRUE(has(logged, "Cannot start " + installed().string())) << logged;
  }
  EXPECT_FALSE(fs::exists(home_.data() / "process_info.json"));
}

}  // namespace
}  // namespace app::daemon::testing
