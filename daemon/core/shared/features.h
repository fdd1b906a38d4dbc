#pragma once
// The daemon's environment switches. Each holder reads all its switches once, on first use; a value
// that does not parse silently gives the default, and later changes of the environment do nothing.

#include <chrono>
#include <string>

namespace app::daemon::shared {

using Millis = std::chrono::milliseconds;

struct FeaturesFuncs {
  static constexpr const char* ENV_VELMORA_DAEMON_OS_URI_SCHEME_HANDLER = "VELMORA_DAEMON_OS_URI_SCHEME_HANDLER";
  static constexpr const char* ENV_VELMORA_DAEMON_STARTUP_STATUS_POLL_TIMEOUT_MS =
      "VELMORA_DAEMON_STARTUP_STATUS_POLL_TIMEOUT_MS";
  static constexpr const char* ENV_VELMORA_DAEMON_STARTUP_HEARTBEAT_INTERVAL_MS =
      "VELMORA_DAEMON_STARTUP_HEARTBEAT_INTERVAL_MS";
  static constexpr const char* ENV_VELMORA_DAEMON_STARTUP_TIMEOUT_MS = "VELMORA_DAEMON_STARTUP_TIMEOUT_MS";

  static bool isSystemUriSchemeHandler();
  static std::chrono::nanoseconds daemonStartupStatusPollTimeout();
  static std::chrono::nanoseconds daemonStartupHeartbeatInterval();
  static std::chrono::nanoseconds daemonStartupTimeout();

  // Exactly "true" or "false"; anything else (absent, empty, "TRUE", " true") is the default.
  static bool envBoolean(const char* variable, bool defaultValue);
  // A signed 64-bit decimal count of milliseconds (optional sign, digits only); else the default.
  static std::chrono::nanoseconds envDurationMs(const char* variable, std::chrono::nanoseconds defaultValue);
  // The same integer rule, for any unit; none when the text does not parse.
  static bool parseSignedDecimal(const std::string& text, long long& value);
};

struct TestFeaturesFuncs {
  static constexpr const char* ENV_VELMORA_DAEMON_SSH_ASKPASS_MIRROR_PROMPT = "VELMORA_DAEMON_SSH_ASKPASS_MIRROR_PROMPT";
  static constexpr const char* ENV_VELMORA_DAEMON_DELAY_SERVER = "VELMORA_DAEMON_DELAY_SERVER";
  static constexpr const char* ENV_VELMORA_DAEMON_DELAY_INSTALLATION = "VELMORA_DAEMON_DELAY_INSTALLATION";
  static constexpr const char* ENV_VELMORA_DAEMON_SOCKET_WATCH_PERIOD_MS = "VELMORA_DAEMON_SOCKET_WATCH_PERIOD_MS";

  static bool shouldMirrorSshAskpassPrompt();
  static std::chrono::nanoseconds serverStartupDelay();
  static std::chrono::nanoseconds installationDelay();
  // How often the server touches its socket file and checks that it is still there (60 s).
  static std::chrono::nanoseconds socketFileWatchPeriod();
};

}  // namespace app::daemon::shared
