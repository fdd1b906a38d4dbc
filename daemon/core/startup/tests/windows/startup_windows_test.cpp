// The daemon's start-up on Windows, run in this process past the privilege check: under Wine every
// token, the linked one and a de-elevated one included, keeps High integrity with the Administrators
// group enabled, so `velmorad.exe run` is refused there before it starts. From the folders under
// LOCALAPPDATA through the named mutex, the pid and runtime files and the log up to the listener, which
// Wine cannot open (no AF_UNIX): the start-up then ends with the server's start failure. LOCALAPPDATA
// and TEMP name folders with letters inside and outside the ANSI code page, as a profile folder may.

#include "daemon/core/shared/exit_code.h"
#include "daemon/core/shared/tests/local_sockets.h"
#include "daemon/core/startup/daemon.h"
#include "kernel/base/native_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonExitCode;
using app::daemon::startup::Daemon;
using app::daemon::testing::localSocketsOpen;
using ::testing::HasSubstr;

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string LogsIn(const fs::path& folder) {
  std::string text;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) {
    if (quill::util::Utf8OfPath(entry.path().filename()).rfind("daemon", 0) == 0) text += ContentOf(entry.path());
  }
  return text;
}

// For both the C runtime's copy of the environment and the process's own.
void SetVariable(const wchar_t* name, const fs::path& value) { ASSERT_EQ(_wputenv_s(name, value.c_str()), 0) << name; }

TEST(DaemonStartUpOnWindows, GoesThroughItsStartUpUpToTheListener) {
  if (localSocketsOpen()) GTEST_SKIP() << "this system opens AF_UNIX sockets: the daemon would go on serving";
  std::random_device random;
  // Short enough for the socket's address (108 bytes of UTF-8) below the profile's own temporary folder.
  const fs::path root = fs::temp_directory_path() / (L"vst-" + std::to_wstring(random() % 100000));
  const fs::path local = root / L"local Jörg Жук 李";
  const fs::path temp = root / L"t李";
  fs::create_directories(local);
  fs::create_directories(temp);
  SetVariable(L"LOCALAPPDATA", local);
  SetVariable(L"TEMP", temp);
  SetVariable(L"TMP", temp);
  // No error report leaves this machine.
  fs::create_directories(local / "Velmora" / "Daemon" / "data");
  std::ofstream(local / "Velmora" / "Daemon" / "data" / "static_config.json") << R"({"observability.corvane.reporting": "off"})";

  const DaemonExitCode code = Daemon::startUp(std::chrono::steady_clock::now());

  const fs::path daemonFolder = local / "Velmora" / "Daemon";
  const std::string logs = LogsIn(daemonFolder / "logs");
  EXPECT_EQ(code.code(), DaemonExitCode::Main::SERVER_START_FAILURE.code()) << logs;
  for (const char* folder : {"data", "logs", "cache"}) EXPECT_TRUE(fs::is_directory(daemonFolder / folder)) << folder;
  // The socket lies in the user's temporary folder: the launcher reads it from socket_info, and the log
  // names it where the listener failed.
  const std::string socket = quill::util::Utf8OfPath(temp / "velmorad-");
  EXPECT_THAT(ContentOf(daemonFolder / "data" / "socket_info"), HasSubstr(socket));
  EXPECT_TRUE(fs::exists(daemonFolder / "data" / "process_info.json"));
  EXPECT_THAT(logs, HasSubstr("Starting the daemon server at " + socket));
  EXPECT_THAT(logs, HasSubstr("Failed to start the server"));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
