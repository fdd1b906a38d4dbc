#pragma once
// Waiting for an arbitrary process (not necessarily our child) to end, and the common body of every
// process entity's watcher.

#include "daemon/apps/process/process_entities.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/task.h"

#include <cstdint>
#include <functional>
#include <string>

namespace app::daemon::applications {

// Given the process id and whether its exit was observed; returns when the process counts as gone.
using GoneCallback = std::function<quill::runtime::Task<void>(int64_t pid, bool exitObserved)>;

struct ProcessWatcherUtilFuncs {
  // True once the process has exited (a pidfd awaited on the reactor; on Windows the system's wait on
  // a process handle; no polling); false, with an info line, when it cannot be watched: no such
  // process, no permission, or an id outside 1..2^31-1 (a narrowing cast would turn 4294967297 into
  // pid 1, which never exits). Once it waits, a debug line says "Waiting for process <pid> to exit".
  static quill::runtime::Task<bool> awaitOsProcessGone(int64_t pid);
  // Waits for the exit, then for the callback, then logs the removal.
  static quill::runtime::Task<void> processWatcherBody(int64_t pid, GoneCallback gone);

  // Starts, in `scope`, the task `name` that watches every entity of `type`, present or created later,
  // once: a child task per entity logs firstLine(entity), runs the body and then retracts the entity
  // however the body ended. A retracted entity's child task is cancelled.
  static quill::runtime::JobPtr launchProcessWatcher(
      const quill::runtime::Scope& scope, std::string name, const ApplicationProcessEntity::Type& type,
      std::function<void(const ApplicationProcessEntity&)> firstLine, GoneCallback gone);
};

struct SatchelAppProcessFuncs {
  // Logs "Watching process <pid>" under "SatchelAppProcess" for each application-manager process.
  static quill::runtime::JobPtr launchSatchelAppProcessWorker(const quill::runtime::Scope& scope, GoneCallback gone);
};

}  // namespace app::daemon::applications
