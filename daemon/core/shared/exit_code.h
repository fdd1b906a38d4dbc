#pragma once
// The exit statuses of every mode of the daemon program: 80 to 89 are the daemon's own (`run`),
// 40 to 49 and 92 to 96 the launcher side's, 0, 100 and 101 shared.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace app::daemon::shared {

class DaemonExitCode {
 public:
  constexpr explicit DaemonExitCode(int32_t code) : code_(code) {}
  constexpr int32_t code() const { return code_; }
  // The table's name, or "UNKNOWN_EXIT_CODE".
  std::string_view name() const;
  // "IDLE_EXIT (83)"
  std::string toString() const;
  constexpr bool operator==(const DaemonExitCode&) const = default;

  static const DaemonExitCode SUCCESS;
  static const DaemonExitCode FAILURE;
  static const DaemonExitCode DE_ELEVATION_FAILURE;

  struct Main;
  struct Launcher;

 private:
  int32_t code_;
};

struct DaemonExitCode::Main {
  static constexpr DaemonExitCode MAIN_FAILURE{80};
  static constexpr DaemonExitCode SECONDARY_INSTANCE{81};
  static constexpr DaemonExitCode ELEVATED_PRIVILEGES{82};
  static constexpr DaemonExitCode IDLE_EXIT{83};
  static constexpr DaemonExitCode DIRECTORIES_FAILURE{84};
  static constexpr DaemonExitCode SERVER_FAILURE{85};
  static constexpr DaemonExitCode SERVER_START_FAILURE{86};
  static constexpr DaemonExitCode SERVER_CONFIGURATION_FAILURE{87};
  static constexpr DaemonExitCode SHUTDOWN{88};
  static constexpr DaemonExitCode MAIN_PROCESS_INFO_FAILURE{89};
};

struct DaemonExitCode::Launcher {
  static constexpr DaemonExitCode LAUNCHER_FAILURE{40};
  static constexpr DaemonExitCode FOREIGN_MAIN_PROCESS_HEARTBEAT_UNAVAILABLE{41};
  static constexpr DaemonExitCode TOO_OLD{42};
  static constexpr DaemonExitCode INSTALLATION_FAILURE{43};
  static constexpr DaemonExitCode SECONDARY_INSTALLATION{44};
  static constexpr DaemonExitCode SECONDARY_INSTANCE_INSTALLATION_FAILURE{45};
  static constexpr DaemonExitCode LAUNCH_MAIN_FAILURE{46};
  static constexpr DaemonExitCode MAIN_EXITED{47};
  static constexpr DaemonExitCode MAIN_PROCESS_HEARTBEAT_UNAVAILABLE{48};
  static constexpr DaemonExitCode MAIN_PROCESS_STARTUP_TIMED_OUT{49};
  static constexpr DaemonExitCode INVALID_ARGS{92};
  static constexpr DaemonExitCode UNKNOWN_LOCATION{93};
  static constexpr DaemonExitCode CONNECTION_TIMEOUT{94};
  static constexpr DaemonExitCode CONNECTION_ERROR{95};
  static constexpr DaemonExitCode CONCURRENT_INSTALLATION{96};
};

inline std::ostream& operator<<(std::ostream& os, const DaemonExitCode& code) { return os << code.toString(); }

struct DaemonExitCodeFuncs {
  // Ends the process the way a normal exit does; never returns.
  [[noreturn]] static void exitProcess(DaemonExitCode code);
};

}  // namespace app::daemon::shared
