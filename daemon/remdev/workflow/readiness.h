#pragma once
// Waiting until a launched backend reports itself running: a Running status decides at once, a
// NotRunning status or a second of silence asks whether the process is still alive, and the whole wait
// is bounded by the readiness time-out.

#include "daemon/remdev/records/progress_messages.h"
#include "daemon/toolagent/records/tool_stream_messages.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/task.h"

#include <chrono>
#include <functional>
#include <optional>

namespace app::daemon::products::larkspur::remDev::deploy {

using app::daemon::endpoints::remDev::ws::LaunchErrorCause;

enum class BackendReadiness { Ready, TimedOut, ProcessExited, StatusStreamClosed };

struct BackendReadinessFuncs {
  static constexpr std::chrono::seconds kReadinessTimeout{120};
  static constexpr std::chrono::seconds kLivenessInterval{1};

  // True while the backend process is alive; its failures end the wait.
  using LivenessCheck = std::function<quill::runtime::Task<bool>()>;
  static quill::runtime::Task<BackendReadiness> awaitBackendReady(
      quill::runtime::Channel<app::daemon::toolagent::records::ToolStatus> statuses, LivenessCheck isAlive);
  // The cause a failed readiness is reported with; none for Ready.
  static std::optional<LaunchErrorCause> cause(BackendReadiness readiness);
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
