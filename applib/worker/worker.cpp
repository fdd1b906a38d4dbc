/*
 * Repeats a coroutine body with waits between the runs, either as a retry loop that the caller
 * awaits or as a worker launched into a scope. Both store a run's exception and deal with it after
 * the catch block, because co_await is not allowed inside a handler. They differ on a cancellation
 * raised by the body: the retry loop passes it on, while the worker logs it and continues as long
 * as its own job is active.
 */
#include "applib/worker/worker.h"

#include "applib/worker/duration_text.h"

namespace app::libraries::ex {

Task<void> retryForever(std::function<Duration(int32_t)> delay, std::function<void(std::exception_ptr)> onFailure,
                        std::function<Task<void>(int32_t)> body) {
  for (int32_t attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_await body(attempt);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (quill::runtime::IsCancellation(failure)) std::rethrow_exception(failure);
      // An ordinary failure can also come from a task cancelled during the run. This throws in
      // that case, which keeps the handler out of a shutdown.
      co_await quill::runtime::EnsureActive();
      onFailure(failure);
    }
    co_await quill::runtime::Delay(delay(attempt));
  }
}

}  // namespace app::libraries::ex

namespace app::worker {
namespace {

const std::shared_ptr<logger::TaggedLogger>& workerLogger() {
  static const auto kLogger = logger::taggedLogger("worker");
  return kLogger;
}

// The parameters are taken by value because the coroutine lives on after periodicWorker has
// returned.
Task<void> runPeriodically(std::string name, Duration initialDelay, Duration period,
                           std::function<Task<void>(Scope)> body, std::shared_ptr<logger::Logger> log) {
  co_await quill::runtime::Delay(initialDelay);
  while (true) {
    std::exception_ptr failure;
    try {
      // The scope ties tasks launched by the body to this run, so that a failing child is caught
      // below as a failure of the run.
      co_await quill::runtime::CoroutineScope([&body](Scope scope) { return body(scope); });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await quill::runtime::EnsureActive();  // a cancelled worker ends here, unlogged
      log->error("'" + name + "' iteration failed", failure);
    }
    co_await quill::runtime::Delay(period);
  }
}

}  // namespace

JobPtr periodicWorker(const Scope& scope, std::string name, Duration initialDelay, Duration period,
                      std::function<Task<void>(Scope)> body, std::shared_ptr<logger::Logger> log) {
  if (!log) log = workerLogger();
  // Written before the launch, so the line is there even if the worker is cancelled during its
  // initial delay.
  log->debug("'" + name + "' starting with period " + durationText(period));
  auto task = runPeriodically(name, initialDelay, period, std::move(body), log);
  quill::runtime::LaunchOptions options;
  options.context = quill::runtime::Context(
      std::static_pointer_cast<quill::runtime::ContextElement>(std::make_shared<quill::runtime::TaskName>(name)));
  return scope.Launch(std::move(task), std::move(options));
}

}  // namespace app::worker
