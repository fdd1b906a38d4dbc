#pragma once
// Forgets installations that have gone: every ten minutes, one pass removes each registered IDE whose
// directory no longer exists or whose product information can no longer be read.

#include "kernel/runtime/scope.h"
#include "kernel/runtime/task.h"

namespace app::daemon::applications::larkspur {

struct LarkspurIdeCleanupFuncs {
  // The periodic worker "Lark IDE cleanup": first pass at once, then 10 minutes after each pass ends.
  static quill::runtime::JobPtr larkspurIdeCleanupWorker(const quill::runtime::Scope& scope);
  // One pass over the installations of the task's database; each removal is a change of its own.
  static quill::runtime::Task<void> larkspurIdeCleanupTick();
};

}  // namespace app::daemon::applications::larkspur
