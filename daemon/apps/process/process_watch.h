#pragma once
// Waiting for an arbitrary process (not necessarily our child) to end, and the common body of every
// process entity's watcher.

#include "kernel/runtime/task.h"

#include <cstdint>
#include <functional>

namespace app::daemon::applications {

// Given the process id and whether its exit was observed; returns when the process counts as gone.
using GoneCallback = std::function<quill::runtime::Task<void>(int64_t pid, bool exitObserved)>;

struct ProcessWatcherUtilFuncs {
  // True once the process has exited (a pidfd awaited on the reactor, no polling); false, with an info
  // line, when it cannot be watched: no such process, no permission, or an id outside 1..2^31-1 (a
  // narrowing cast would turn 4294967297 into pid 1, which never exits).
  static quill::runtime::Task<bool> awaitOsProcessGone(int64_t pid);
  // Waits for the exit, then for the callback, then logs the removal.
  static quill::runtime::Task<void> processWatcherBody(int64_t pid, GoneCallback gone);
};

}  // namespace app::daemon::applications
