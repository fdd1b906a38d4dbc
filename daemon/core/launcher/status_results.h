#pragma once
// What the launcher learns of a daemon: the identity of one that answers, and the closed results of
// probing one socket and of one whole status check.

#include "daemon/core/status/status_probe.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::launcher {

using app::daemon::shared::StatusCheck;
using app::daemon::shared::StatusCheckFailureReason;

struct DaemonRunningInfo {
  int64_t pid = 0;
  std::optional<std::string> processToken;
  std::string version;
  std::string socketPath;
  bool operator==(const DaemonRunningInfo&) const = default;
  std::string text() const;
};

struct SocketStatusCheckResult {
  struct Ok {
    StatusCheck::Ok value;
    std::string socketPath;
  };
  struct Error {
    std::string socketPath;
    StatusCheckFailureReason reason;
  };
  struct NoResponse {
    std::string socketPath;
    StatusCheckFailureReason reason;
  };
  std::variant<Ok, Error, NoResponse> value;
};

struct StatusCheckResult {
  struct Ok {
    DaemonRunningInfo runningInfo;
  };
  struct Error {};
  struct Hanging {};
  struct NoResponse {
    std::optional<StatusCheckFailureReason> reason;
  };
  std::variant<Ok, Error, Hanging, NoResponse> value;
  // "Ok(runningInfo=..)", "Error", "Hanging", "NoResponse(reason=..)"
  std::string text() const;
};

DaemonRunningInfo toMainProcessInfo(const SocketStatusCheckResult::Ok& ok);

}  // namespace app::daemon::launcher
