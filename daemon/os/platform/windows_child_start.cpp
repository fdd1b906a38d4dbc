#include "daemon/os/platform/windows_child_start.h"

#include "daemon/os/platform/windows_launch.h"
#include "kernel/base/errors.h"

#include <string>
#include <utility>
#include <vector>

namespace app::daemon::os::platform {

namespace fs = std::filesystem;
using L = DeElevatedLaunchApi;

namespace {

std::string windowsText(const fs::path& path) { return WindowsLaunchFuncs::normalizeSeparators(path.string()); }

std::string failed(DeElevationAdvapi32& api, const std::string& call) { return call + " failed, error=" + std::to_string(api.lastError()); }

Handle openForAppend(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch, const fs::path& file, const fs::path& currentDirectory) {
  const std::string path = WindowsDeElevation::applicationName(file.string(), currentDirectory);
  const Handle handle = launch.createFile(path, L::kFileAppendData, L::kFileShareRead | L::kFileShareWrite, L::kOpenAlways,
                                          L::kFileAttributeNormal);
  if (handle == 0 || handle == L::kInvalidHandleValue) throw quill::util::IOException(failed(api, "CreateFile for " + path));
  return handle;
}

}  // namespace

StartedChild WindowsChildStart::start(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch, const DeElevatedLaunch& description,
                                      const fs::path& currentDirectory) {
  if (description.command.empty()) throw quill::util::IllegalArgumentException("No command to start");
  if (!description.standardOutput || !description.standardError) {
    throw quill::util::IllegalStateException("The child's output and errors must go to files");
  }
  const std::string application = WindowsDeElevation::applicationName(description.command.front(), currentDirectory);
  const std::string commandLine = WindowsLaunchFuncs::buildCommandLine(description.command);
  const std::string environment = WindowsLaunchFuncs::buildEnvironmentBlock(
      std::vector<std::pair<std::string, std::string>>(description.environment.begin(), description.environment.end()));
  const std::optional<std::string> directory =
      description.workingDirectory ? std::optional(windowsText(*description.workingDirectory)) : std::nullopt;
  StdioHandles stdio;
  Handle inputWriter = 0;
  try {
    if (!launch.createPipe(&stdio.stdinHandle, &inputWriter)) throw quill::util::IOException(failed(api, "CreatePipe"));
    stdio.stdoutHandle = openForAppend(api, launch, *description.standardOutput, currentDirectory);
    stdio.stderrHandle = openForAppend(api, launch, *description.standardError, currentDirectory);
    const L::StartupInfo startup{L::kStartfUsestdhandles, stdio.stdinHandle, stdio.stdoutHandle, stdio.stderrHandle};
    L::ProcessInformation information;
    if (!launch.createProcess(application, commandLine, L::kCreateUnicodeEnvironment, environment, directory, startup, &information)) {
      throw quill::util::IOException("Cannot start " + application + ": " + failed(api, "CreateProcessW"));
    }
    if (information.thread != 0) api.closeHandle(information.thread);
    stdio.close(api);
    return StartedChild{information.processId, information.process, inputWriter};
  } catch (...) {
    stdio.close(api);
    if (inputWriter != 0) api.closeHandle(inputWriter);
    throw;
  }
}

}  // namespace app::daemon::os::platform
