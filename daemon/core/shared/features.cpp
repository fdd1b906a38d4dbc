#include "daemon/core/shared/features.h"

#include "kernel/base/native_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace app::daemon::shared {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

namespace {

struct Features {
  bool systemUriSchemeHandler;
  nanoseconds statusPollTimeout;
  nanoseconds heartbeatInterval;
  nanoseconds startupTimeout;
};

const Features& features() {
  static const Features values{
      FeaturesFuncs::envBoolean(FeaturesFuncs::ENV_VELMORA_DAEMON_OS_URI_SCHEME_HANDLER, true),
      FeaturesFuncs::envDurationMs(FeaturesFuncs::ENV_VELMORA_DAEMON_STARTUP_STATUS_POLL_TIMEOUT_MS, 10s),
      FeaturesFuncs::envDurationMs(FeaturesFuncs::ENV_VELMORA_DAEMON_STARTUP_HEARTBEAT_INTERVAL_MS, 500ms),
      FeaturesFuncs::envDurationMs(FeaturesFuncs::ENV_VELMORA_DAEMON_STARTUP_TIMEOUT_MS, 30s),
  };
  return values;
}

struct TestFeatures {
  bool mirrorAskpassPrompt;
  nanoseconds serverDelay;
  nanoseconds installationDelay;
  nanoseconds socketWatchPeriod;
};

const TestFeatures& testFeatures() {
  static const TestFeatures values{
      FeaturesFuncs::envBoolean(TestFeaturesFuncs::ENV_VELMORA_DAEMON_SSH_ASKPASS_MIRROR_PROMPT, false),
      FeaturesFuncs::envDurationMs(TestFeaturesFuncs::ENV_VELMORA_DAEMON_DELAY_SERVER, 0ns),
      FeaturesFuncs::envDurationMs(TestFeaturesFuncs::ENV_VELMORA_DAEMON_DELAY_INSTALLATION, 0ns),
      FeaturesFuncs::envDurationMs(TestFeaturesFuncs::ENV_VELMORA_DAEMON_SOCKET_WATCH_PERIOD_MS, 60s),
  };
  return values;
}

}  // namespace

bool FeaturesFuncs::parseSignedDecimal(const std::string& text, long long& value) {
  size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (digits == text.size()) return false;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  value = parsed;
  return true;
}

bool FeaturesFuncs::envBoolean(const char* variable, bool defaultValue) {
  const auto value = quill::util::EnvironmentVariable(variable);
  if (value == "true") return true;
  if (value == "false") return false;
  return defaultValue;
}

nanoseconds FeaturesFuncs::envDurationMs(const char* variable, nanoseconds defaultValue) {
  const auto value = quill::util::EnvironmentVariable(variable);
  long long millis = 0;
  if (!value || !parseSignedDecimal(*value, millis)) return defaultValue;
  // Beyond what nanoseconds hold, the count is clamped rather than wrapped.
  constexpr long long kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds::max()).count();
  if (millis > kLimit) return nanoseconds::max();
  if (millis < -kLimit) return nanoseconds::min();
  return std::chrono::milliseconds(millis);
}

bool FeaturesFuncs::isSystemUriSchemeHandler() { return features().systemUriSchemeHandler; }
nanoseconds FeaturesFuncs::daemonStartupStatusPollTimeout() { return features().statusPollTimeout; }
nanoseconds FeaturesFuncs::daemonStartupHeartbeatInterval() { return features().heartbeatInterval; }
nanoseconds FeaturesFuncs::daemonStartupTimeout() { return features().startupTimeout; }

bool TestFeaturesFuncs::shouldMirrorSshAskpassPrompt() { return testFeatures().mirrorAskpassPrompt; }
nanoseconds TestFeaturesFuncs::serverStartupDelay() { return testFeatures().serverDelay; }
nanoseconds TestFeaturesFuncs::installationDelay() { return testFeatures().installationDelay; }
nanoseconds TestFeaturesFuncs::socketFileWatchPeriod() {
  // A period of zero or less would spin.
  return std::max(testFeatures().socketWatchPeriod, nanoseconds(std::chrono::milliseconds(10)));
}

}  // namespace app::daemon::shared
