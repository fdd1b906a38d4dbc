// What a started child does without regard to the system: its streams handed out, its exit code kept
// once reaped, its background reaper and the detached start.
#include "daemon/os/process/child_process.h"

#include "kernel/runtime/runtime.h"

namespace app::daemon::os::process {

namespace rt = quill::runtime;

int ChildProcess::takeOutput() { return std::exchange(output_, -1); }

int ChildProcess::takeErrorOutput() { return std::exchange(errorOutput_, -1); }

bool ChildProcess::reaped() {
  std::lock_guard lock(mutex_);
  return tryReap();
}

bool ChildProcess::isAlive() { return !reaped(); }

std::optional<int32_t> ChildProcess::exitCode() const {
  std::lock_guard lock(mutex_);
  return exitCode_;
}

void ChildProcess::reapInBackground(std::shared_ptr<ChildProcess> child) {
  child->closeInput();
  auto reap = [child]() -> rt::Task<void> {
    try {
      co_await child->awaitExit();
    } catch (...) {  // a cancellation is not rethrown: the reaper's wait is its last step, and a failed or cancelled wait ends it all the same
    }
  };
  static const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()), rt::JobKind::kSupervising, "child-reaper");
  scope.Launch(reap);
}

int64_t ChildProcess::startDetached(std::vector<std::string> command) {
  ProcessStart start;
  start.command = std::move(command);
  start.output = Redirect::discard();
  start.redirectErrorStream = true;
  auto child = ChildProcess::start(start);
  const int64_t pid = child->pid();
  reapInBackground(std::move(child));
  return pid;
}

}  // namespace app::daemon::os::process
