// socket_info, process_info.json, the pid file and the start-up reporter on a temporary data directory.

#include "applib/logger/recording_logger.h"
#include "daemon/core/runtime/pid_file.h"
#include "daemon/core/runtime/runtime_files.h"
#include "daemon/core/runtime/startup_reporter.h"
#include "daemon/core/shared/process_token.h"
#include "kernel/base/whole_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace app::daemon::runtime {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::logger::Level;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) { return quill::util::ReadWholeFile(path); }

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Cancels the hand-made scope's job and waits until its tasks have ended.
void stopScope(const rt::Scope& scope) {
  scope.job()->Cancel();
  scope.job()->Complete();
  auto join = [&]() -> rt::Task<void> { co_await rt::Join(scope.job()); };
  rt::RunBlocking(join);
}

class RuntimeFilesTest : public ::testing::Test {
 protected:
  RuntimeFilesTest() : handle_(app::logger::Companion::instance()->setGlobalDelegate(log_)) {
    char pattern[] = "/tmp/vr-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~RuntimeFilesTest() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::shared_ptr<app::logger::RecordingLogger> log_ = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle_;
  fs::path dir_;
};

TEST_F(RuntimeFilesTest, SocketInfoIsTrimmedAndBlankMeansNone) {
  const auto file = dir_ / "socket_info";
  EXPECT_FALSE(SocketInfoFuncs::readSocketInfoSafe(file));
  EXPECT_TRUE(log_->records.empty());
  SocketInfoFuncs::writeSocketInfo(file, "/run/velmorad-x");
  EXPECT_EQ(readFile(file), "/run/velmorad-x");
  write(file, "/run/velmorad-x\n");
  EXPECT_EQ(SocketInfoFuncs::readSocketInfoSafe(file), "/run/velmorad-x");
  write(file, "  \n\t ");
  EXPECT_FALSE(SocketInfoFuncs::readSocketInfoSafe(file));
}

TEST_F(RuntimeFilesTest, ProcessInfoIsWrittenCompactlyAndReadStrictly) {
  const auto path = dir_ / "process_info.json";
  write(dir_ / "process_info.json.inprogress", "stale");
  const DaemonStartupProcessInfo info{"0.9.10154", 4242, std::nullopt, 250000000, StartupPhase::LOADING_STORAGE};
  StartupProcessInfoFuncs::writeStartupProcessInfo(path, info);
  EXPECT_EQ(readFile(path),
            R"({"version":"0.9.10154","pid":4242,"processToken":null,"ageNanos":250000000,"phase":"LOADING_STORAGE"})");
  EXPECT_FALSE(fs::exists(dir_ / "process_info.json.inprogress"));
  EXPECT_EQ(StartupProcessInfoFuncs::readStartupProcessInfoSafe(path), info);
  EXPECT_EQ(info.text(), "version=0.9.10154, pid=4242, processToken=null, age=250ms, phase=LOADING_STORAGE");

  for (const char* bad : {R"({"version":"v","pid":1,"processToken":null,"ageNanos":1,"phase":"SERVER_STARTED","extra":1})",
                          R"({"version":"v","pid":1,"processToken":null,"ageNanos":1})",
                          R"({"version":"v","pid":1,"processToken":null,"ageNanos":1,"phase":"RUNNING"})",
                          R"({"version":"v","pid":"1","processToken":null,"ageNanos":1,"phase":"SERVER_STARTED"})"}) {
    log_->records.clear();
    write(path, bad);
    EXPECT_FALSE(StartupProcessInfoFuncs::readStartupProcessInfoSafe(path)) << bad;
    EXPECT_EQ(log_->messages(Level::ERROR), std::vector<std::string>{"Failed to read heartbeat"}) << bad;
  }
  log_->records.clear();
  EXPECT_FALSE(StartupProcessInfoFuncs::readStartupProcessInfoSafe(dir_ / "missing.json"));
  EXPECT_EQ(log_->messages(Level::DEBUG), std::vector<std::string>{"Failed to read heartbeat"});
  EXPECT_TRUE(log_->messages(Level::ERROR).empty());
}

TEST_F(RuntimeFilesTest, RecordedProcessesResolveByTokenAndNeverByPidZeroOrBelow) {
  using app::daemon::shared::ProcessTokenFuncs;
  const int64_t self = ::getpid();
  DaemonStartupProcessInfo info{"v", self, ProcessTokenFuncs::currentProcessToken(), 0, StartupPhase::SERVER_STARTED};
  ASSERT_TRUE(StartupProcessInfoFuncs::resolveProcessHandle(info));
  info.processToken = "4242:other";
  EXPECT_FALSE(StartupProcessInfoFuncs::resolveProcessHandle(info));  // a reused pid
  for (int64_t pid : {0, -1}) {
    info.pid = pid;
    info.processToken = std::nullopt;
    EXPECT_FALSE(StartupProcessInfoFuncs::resolveProcessHandle(info)) << pid;
  }
  // No token: the command line decides, and this test program is not the daemon.
  info.pid = self;
  log_->records.clear();
  EXPECT_FALSE(StartupProcessInfoFuncs::resolveProcessHandle(info));
  EXPECT_EQ(log_->messages(Level::WARN).front(), "No process token for " + std::to_string(self) + ", falling back to the command-line match");
}

TEST_F(RuntimeFilesTest, InstallationRecordOfThisProcessIsActiveButNotForeign) {
  using app::daemon::shared::ProcessTokenFuncs;
  const auto path = dir_ / "installation_process_info.json";
  InstallationProcessInfoFuncs::writeInstallationProcessInfoSafe(
      path, {"v", ProcessTokenFuncs::currentPid(), ProcessTokenFuncs::currentProcessToken()});
  EXPECT_TRUE(InstallationProcessInfoFuncs::findActiveInstallationProcess(path));
  InstallationProcessInfoFuncs::writeInstallationProcessInfoSafe(path, {"v", -1, std::nullopt});
  EXPECT_FALSE(InstallationProcessInfoFuncs::findActiveInstallationProcess(path));
}

TEST_F(RuntimeFilesTest, PidFileReadingRules) {
  const auto path = dir_ / "pid";
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"4242\n", 4242}, {"4242\r\nsecond line", 4242}, {"4242 ", std::nullopt}, {"+4242", 4242},
      {"-1", -1},       {"", std::nullopt},            {"pid", std::nullopt},  {"4242\rmore", 4242}};
  for (const auto& [text, expected] : cases) {
    write(path, text);
    EXPECT_EQ(PidFileFuncs::readPidFile(path), expected) << text;
  }
  EXPECT_FALSE(PidFileFuncs::readPidFile(dir_ / "none"));
  PidFileFuncs::writePidFile(dir_ / "sub" / "pid");
  EXPECT_EQ(readFile(dir_ / "sub" / "pid"), std::to_string(::getpid()) + "\n");
}

TEST_F(RuntimeFilesTest, OnlyPositivePidsOfTheDaemonExecutablePass) {
  for (int64_t pid : {0, -1, -4242}) EXPECT_FALSE(PidFileFuncs::daemonProcessHandle(pid)) << pid;
  EXPECT_FALSE(PidFileFuncs::daemonProcessHandle(::getpid()));  // this test program
  using app::os::Os;
  const std::tuple<const char*, Os, bool> cases[] = {
      {"/opt/bin/velmorad", Os::Linux, true},        {"/opt/bin/notvelmorad", Os::Linux, false},
      {"/opt/bin/velmorad2", Os::Linux, false},      {"velmorad", Os::Linux, true},
      {"/opt/bin/VELMORAD", Os::Linux, false},       {R"(C:\b\VELMORAD.EXE)", Os::Windows, true},
      {R"(C:\b\velmorad2.exe)", Os::Windows, false}, {R"(C:\b\notvelmorad.exe)", Os::Windows, false},
  };
  for (const auto& [path, os, expected] : cases) EXPECT_EQ(PidFileFuncs::isExecutableNamed(path, "velmorad", os), expected) << path;
}

TEST_F(RuntimeFilesTest, AProcessWhoseCommandLineCannotBeReadIsNotTheDaemon) {
  // A kernel thread is alive and shows an empty command line.
  std::optional<pid_t> kernelThread;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, parent;
    stat >> pid >> comm >> state >> parent;
    if (parent == "2" && state != "Z") {
      kernelThread = std::stoi(name);
      break;
    }
  }
  if (!kernelThread) GTEST_SKIP() << "no kernel thread is visible here";
  log_->records.clear();
  EXPECT_FALSE(PidFileFuncs::daemonProcessHandle(*kernelThread));
  EXPECT_EQ(log_->messages(Level::WARN),
            std::vector<std::string>{"PID " + std::to_string(*kernelThread) + ": cannot read command line; not taking it for our daemon"});
}

TEST_F(RuntimeFilesTest, AnEndedProcessThatIsNotYetReapedIsGone) {
  const pid_t zombie = ::fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  }));
  EXPECT_FALSE(ProcessHandle::of(zombie));
  int status = 0;
  ::waitpid(zombie, &status, 0);
}

TEST_F(RuntimeFilesTest, ReporterWritesEveryPhaseAndThePidFileOnceStarted) {
  const auto info = dir_ / "process_info.json";
  const auto pid = dir_ / "pid";
  const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  {
    StartupReporter reporter(std::chrono::steady_clock::now(), scope, {10ms, 30s, info, pid});
    reporter.writeNow();
    auto phase = [&] {
      const auto read = StartupProcessInfoFuncs::readStartupProcessInfoSafe(info);
      return read ? read->phase : StartupPhase::SERVER_RESTARTING;
    };
    EXPECT_EQ(phase(), StartupPhase::LOCK_ACQUIRED);
    for (auto next : {StartupPhase::LOADING_STORAGE, StartupPhase::CONFIGURING, StartupPhase::SERVER_STARTING}) {
      reporter.startupPhase(next);
      EXPECT_TRUE(eventually([&] { return phase() == next; }));
      EXPECT_FALSE(fs::exists(pid));
    }
    reporter.startupPhase(StartupPhase::SERVER_STARTED);
    // The file is there a moment before its line is: the line is what is awaited.
    const std::string ourLine = std::to_string(::getpid()) + "\n";
    EXPECT_TRUE(eventually([&] { return phase() == StartupPhase::SERVER_STARTED && fs::exists(pid) && readFile(pid) == ourLine; }));
    EXPECT_EQ(readFile(pid), ourLine);
    // The heartbeat has stopped: the record stays as it is.
    const std::string settled = readFile(info);
    reporter.startupPhase(StartupPhase::SERVER_RESTARTING);
    EXPECT_TRUE(eventually([&] { return !fs::exists(pid); }));
    reporter.startupPhase(StartupPhase::SERVER_STARTED);
    EXPECT_TRUE(eventually([&] { return fs::exists(pid); }));
    EXPECT_NE(readFile(info), settled);  // rewritten on the phase changes only
  }
  stopScope(scope);
}

TEST_F(RuntimeFilesTest, ReporterWritesThePidFileOnceStartUpTakesTooLong) {
  const auto info = dir_ / "process_info.json";
  const auto pid = dir_ / "pid";
  const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  {
    StartupReporter reporter(std::chrono::steady_clock::now() - 1s, scope, {10ms, 500ms, info, pid});
    reporter.writeNow();
    reporter.startupPhase(StartupPhase::CONFIGURING);
    EXPECT_TRUE(eventually([&] { return fs::exists(pid); }));
  }
  stopScope(scope);
}

TEST_F(RuntimeFilesTest, AFailedFirstWriteIsRaised) {
  const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  StartupReporter reporter(std::chrono::steady_clock::now(), scope, {10ms, 30s, dir_ / "missing" / "process_info.json", dir_ / "pid"});
  EXPECT_ANY_THROW(reporter.writeNow());
  stopScope(scope);
}

}  // namespace
}  // namespace app::daemon::runtime
