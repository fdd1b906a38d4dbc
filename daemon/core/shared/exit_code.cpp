#include "daemon/core/shared/exit_code.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace app::daemon::shared {

const DaemonExitCode DaemonExitCode::SUCCESS{0};
const DaemonExitCode DaemonExitCode::FAILURE{100};
const DaemonExitCode DaemonExitCode::DE_ELEVATION_FAILURE{101};

std::string_view DaemonExitCode::name() const {
  static constexpr std::pair<int32_t, std::string_view> kNames[] = {
      {0, "SUCCESS"},
      {40, "LAUNCHER_FAILURE"},
      {41, "FOREIGN_MAIN_PROCESS_HEARTBEAT_UNAVAILABLE"},
      {42, "TOO_OLD"},
      {43, "INSTALLATION_FAILURE"},
      {44, "SECONDARY_INSTALLATION"},
      {45, "SECONDARY_INSTANCE_INSTALLATION_FAILURE"},
      {46, "LAUNCH_MAIN_FAILURE"},
      {47, "MAIN_EXITED"},
      {48, "MAIN_PROCESS_HEARTBEAT_UNAVAILABLE"},
      {49, "MAIN_PROCESS_STARTUP_TIMED_OUT"},
      {80, "MAIN_FAILURE"},
      {81, "SECONDARY_INSTANCE"},
      {82, "ELEVATED_PRIVILEGES"},
      {83, "IDLE_EXIT"},
      {84, "DIRECTORIES_FAILURE"},
      {85, "SERVER_FAILURE"},
      {86, "SERVER_START_FAILURE"},
      {87, "SERVER_CONFIGURATION_FAILURE"},
      {88, "SHUTDOWN"},
      {89, "MAIN_PROCESS_INFO_FAILURE"},
      {92, "INVALID_ARGS"},
      {93, "UNKNOWN_LOCATION"},
      {94, "CONNECTION_TIMEOUT"},
      {95, "CONNECTION_ERROR"},
      {96, "CONCURRENT_INSTALLATION"},
      {100, "FAILURE"},
      {101, "DE_ELEVATION_FAILURE"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == code_) return name;
  }
  return "UNKNOWN_EXIT_CODE";
}

std::string DaemonExitCode::toString() const { return std::string(name()) + " (" + std::to_string(code_) + ")"; }

// Static destructors are not run: the runtime's pools still have threads that use them. What the
// process registered with at_quick_exit runs, and the standard streams are flushed.
void DaemonExitCodeFuncs::exitProcess(DaemonExitCode code) {
  std::fflush(nullptr);
#if defined(_WIN32)
  std::_Exit(code.code());  // the MSVCRT runtime has no quick_exit; nothing here registers with it
#else
  std::quick_exit(code.code());
#endif
}

}  // namespace app::daemon::shared
