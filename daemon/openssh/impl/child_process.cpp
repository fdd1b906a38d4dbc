#include "daemon/openssh/impl/child_process.h"

namespace app::daemon::openssh::impl {

namespace process = app::daemon::os::process;

std::shared_ptr<ChildProcess> startProcess(const ProcessDescription& description) {
  if (description.command.empty()) throw quill::util::IOException("Exec failed, error: 2 (No program given)");
  process::ProcessStart start;
  start.command = description.command;
  for (const auto& [name, value] : description.environment) start.environment.insert_or_assign(name, value);
  start.redirectErrorStream = description.redirectErrorStream;
  start.error = process::Redirect::pipe();
  start.newSession = true;
  start.overlappedOutput = true;  // read by the pipe reader, on the reactor
  try {
    return ChildProcess::start(start);
  } catch (const ProcessStartException& failure) {
    throw ProcessStartException(
        "Exec failed, error: " + std::to_string(failure.error) + " (" + ProcessStartException::textOf(failure.error) + ")",
        failure.error);
  }
}

}  // namespace app::daemon::openssh::impl
