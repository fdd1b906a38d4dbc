#pragma once
// Work that repeats for as long as its task lives: a retry loop in the calling task, and periodic
// workers started in a scope.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "applib/logger/logger.h"
#include "kernel/runtime/scope.h"

namespace app::libraries::ex {

using quill::runtime::Duration;
using quill::runtime::Task;

// Runs body(1), body(2), ... in the calling task, waiting delay(n) after run n. A run's ordinary
// failure goes to `onFailure` (unless the task has been cancelled meanwhile, which ends the loop with
// its cancellation); a normal end is treated alike. A cancellation raised by the body, or a failure
// of the handler or of the delay rule, ends the loop. Never returns normally.
Task<void> retryForever(std::function<Duration(int32_t)> delay, std::function<void(std::exception_ptr)> onFailure,
                        std::function<Task<void>(int32_t)> body);

}  // namespace app::libraries::ex

namespace app::worker {

using quill::runtime::Duration;
using quill::runtime::JobPtr;
using quill::runtime::Scope;
using quill::runtime::Task;

// Starts the task `name` in `scope`: waits `initialDelay`, then runs body in a child scope of its own,
// and again `period` after each run ends. A failed run (a cancellation raised inside the body
// included) is logged as "'<name>' iteration failed" and the worker goes on; cancelling the returned
// job, or the scope, stops it without a log line.
JobPtr periodicWorker(const Scope& scope, std::string name, Duration initialDelay, Duration period,
                      std::function<Task<void>(Scope)> body, std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace app::worker
