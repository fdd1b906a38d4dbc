#include "daemon/core/launcher/windows_start.h"

#include "daemon/core/launcher/process_wrapper.h"
#include "daemon/os/platform/windows_child_start.h"
#include "kernel/base/errors.h"

#include <thread>

namespace app::daemon::launcher {

namespace fs = std::filesystem;
namespace platform = app::daemon::os::platform;

void detail::requireExited(bool exited) {
  if (!exited) throw quill::util::IllegalArgumentException("Failed requirement.");
}

const std::shared_ptr<app::logger::TaggedLogger>& detail::startLog() {
  static const auto logger = app::logger::taggedLogger("elevation");
  return logger;
}

namespace {

// The exit wait of a Windows child: a thread of its own, blocked in WaitForSingleObject for the child's
// whole life. Once the child has ended, the write end of its standard input (when there is one) is
// closed; a failed wait goes to `failed` and then to the result.
std::shared_future<int32_t> awaitWindowsExit(std::shared_ptr<platform::DeElevationAdvapi32> advapi32,
                                             std::shared_ptr<platform::DeElevatedLaunchApi> launch, platform::Handle process,
                                             platform::Handle inputWriter, std::function<void(std::exception_ptr)> failed) {
  std::promise<int32_t> exit;
  std::shared_future<int32_t> exitFuture = exit.get_future().share();
  std::thread([advapi32, launch, process, inputWriter, failed = std::move(failed), exit = std::move(exit)]() mutable {
    std::exception_ptr failure;
    int32_t code = 0;
    try {
      code = platform::WindowsDeElevation::awaitExit(*advapi32, *launch, process);
    } catch (...) {
      // a plain thread, no task: the failure is handed to the exit's waiter below
      failure = std::current_exception();
    }
    if (inputWriter != 0) advapi32->closeHandle(inputWriter);
    if (!failure) {
      exit.set_value(code);
      return;
    }
    if (failed) failed(failure);
    exit.set_exception(failure);
  }).detach();
  return exitFuture;
}

}  // namespace

#if defined(_WIN32)
std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startChild(const LaunchDescription& description) {
  const auto native = platform::nativeWindows();
  return startWindowsChild(description, native.advapi32, native.launch, fs::current_path());
}
#endif

std::optional<DaemonExitCode> ExitFutureProcess::exitCode() {
  detail::requireExited(hasExited());
  return DaemonExitCode(exit_.get());
}

std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startDeElevated(const LaunchDescription& description,
                                                                     std::shared_ptr<platform::DeElevationAdvapi32> advapi32,
                                                                     std::shared_ptr<platform::DeElevatedLaunchApi> launch,
                                                                     const fs::path& currentDirectory) {
  const platform::DeElevatedLaunch windows{description.command, description.workingDirectory, description.environment,
                                           description.standardOutput, description.standardError};
  const auto child = platform::WindowsDeElevation::startDeElevated(*advapi32, *launch, windows, currentDirectory);
  if (!child) return nullptr;
  return std::make_unique<ExitFutureProcess>(child->pid, awaitWindowsExit(advapi32, launch, child->process, 0, nullptr));
}

std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startWindowsChild(const LaunchDescription& description,
                                                                       std::shared_ptr<platform::DeElevationAdvapi32> advapi32,
                                                                       std::shared_ptr<platform::DeElevatedLaunchApi> launch,
                                                                       const fs::path& currentDirectory) {
  const platform::DeElevatedLaunch windows{description.command, description.workingDirectory, description.environment,
                                           description.standardOutput, description.standardError};
  const auto child = platform::WindowsChildStart::start(*advapi32, *launch, windows, currentDirectory);
  const auto failed = [](std::exception_ptr failure) { detail::startLog()->error("Daemon process failed to start", failure); };
  return std::make_unique<ExitFutureProcess>(child.pid, awaitWindowsExit(advapi32, launch, child.process, child.inputWriter, failed));
}

}  // namespace app::daemon::launcher
