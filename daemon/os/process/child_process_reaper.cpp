// What a started child does without regard to the system: its background reaper and the detached start.
#include "daemon/os/process/child_process.h"

#include "kernel/runtime/runtime.h"

namespace app::daemon::os::process {

namespace rt = quill::runtime;

void ChildProcess::reapInBackground(std::shared_ptr<ChildProcess> child) {
  child->closeInput();
  auto reap = [child]() -> rt::Task<void> {
    try {
      co_await child->awaitExit();
    } catch (...) {  // the reaper's last step: a failed or cancelled wait ends it all the same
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
