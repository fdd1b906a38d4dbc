#include "daemon/os/platform/mac_launch_services.h"

#include "applib/logger/logger.h"
#include "applib/worker/duration_text.h"
#include "daemon/os/process/child_process.h"
#include "kernel/runtime/runtime.h"

#include <stdlib.h>
#include <unistd.h>

namespace app::daemon::os::platform {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::os::process::ChildProcess;
using app::daemon::os::process::ProcessStart;
using app::daemon::os::process::Redirect;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("launch");
  return logger;
}

// An owner-only file whose name is gone at once, closed with this object.
class AnonymousFile {
 public:
  AnonymousFile() {
    std::string name = (fs::temp_directory_path() / "velmorad-open-XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) throw quill::util::IOException("Cannot create a file for the standard error of " + std::string(MacLaunchServicesFuncs::OPEN_EXECUTABLE));
    ::unlink(name.c_str());
  }
  ~AnonymousFile() { ::close(fd_); }
  AnonymousFile(const AnonymousFile&) = delete;
  AnonymousFile& operator=(const AnonymousFile&) = delete;
  int fd() const { return fd_; }
  std::string contents() const {
    std::string text;
    char buffer[4096];
    if (::lseek(fd_, 0, SEEK_SET) != 0) return text;  // read once the writer has ended
    for (int n = 0; (n = static_cast<int>(::read(fd_, buffer, sizeof buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::optional<fs::path> MacLaunchServicesFuncs::appBundle(const fs::path& executable) {
  fs::path at = executable;
  for (int level = 0; level < 3; ++level) {
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
    std::error_code error;
    if (!fs::is_directory(at, error)) return std::nullopt;
  }
  const std::string name = at.filename().string();
  const std::string extension = APP_BUNDLE_EXTENSION;
  if (name.size() < extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
    return std::nullopt;
  }
  return at;
}

std::optional<fs::path> MacLaunchServicesFuncs::launchServicesBundle(const fs::path& executable, app::os::Os os, bool nativeImage,
                                                                     const std::function<bool()>& isSandboxed) {
  if (os != app::os::Os::Mac || !nativeImage) return std::nullopt;
  auto bundle = appBundle(executable);
  if (!bundle || isSandboxed()) return std::nullopt;
  return bundle;
}

Environment MacLaunchServicesFuncs::handedEnvironment(const Environment& environment) {
  Environment handed;
  for (const auto& [name, value] : environment) {
    const bool named = name == "PATH" || name == "SSH_AUTH_SOCK";
    const bool prefixed = name.rfind("VELMORA_DAEMON_", 0) == 0 || name.rfind("VELMORAD_", 0) == 0;
    if (named || prefixed) handed.emplace_back(name, value);
  }
  return handed;
}

std::vector<std::string> MacLaunchServicesFuncs::openCommand(const fs::path& bundle, const fs::path& standardOutput,
                                                             const fs::path& standardError, const Environment& environment) {
  std::vector<std::string> command = {OPEN_EXECUTABLE, "-n", "-g", "--stdout", standardOutput.string(), "--stderr",
                                      standardError.string()};
  for (const auto& [name, value] : environment) {
    command.push_back("--env");
    command.push_back(name + "=" + value);
  }
  command.push_back("-a");
  command.push_back(bundle.string());
  command.push_back("--args");
  command.push_back("run");
  return command;
}

bool MacLaunchServicesFuncs::isSandboxedSafe(const std::function<int32_t()>& sandboxCheck) {
  try {
    return sandboxCheck() != 0;
  } catch (...) {
    log()->error("Failed to check whether the launcher is sandboxed, assuming it is", std::current_exception());
    return true;
  }
}

rt::Task<bool> MacLaunchServicesFuncs::runOpen(std::vector<std::string> command, std::chrono::milliseconds timeout) {
  const AnonymousFile errors;
  ProcessStart start;
  start.command = std::move(command);
  start.input = Redirect::discard();
  start.output = Redirect::discard();
  start.error = Redirect::file(errors.fd());
  const std::shared_ptr<ChildProcess> child = ChildProcess::start(start);
  auto exit = [child]() -> rt::Task<int32_t> { co_return co_await child->awaitExit(); };
  const std::optional<int32_t> code = co_await rt::WithTimeoutOrNull(timeout, exit);
  if (!code) {
    child->terminate(true);
    ChildProcess::reapInBackground(child);
    log()->error("'" + std::string(OPEN_EXECUTABLE) + "' did not exit in " + app::worker::durationText(timeout));
    co_return false;
  }
  if (*code == 0) co_return true;
  log()->error("'" + std::string(OPEN_EXECUTABLE) + "' failed with exit code " + std::to_string(*code) + ": " + errors.contents());
  co_return false;
}

rt::Task<bool> MacLaunchServicesFuncs::launchThroughLaunchServicesSafe(fs::path bundle, fs::path standardOutput,
                                                                      fs::path standardError, Environment environment,
                                                                      std::function<void(Environment&)> applyDebugEnvironment,
                                                                      RunOpen run) {
  std::exception_ptr failure;
  try {
    Environment handed = handedEnvironment(environment);
    applyDebugEnvironment(handed);
    auto command = openCommand(bundle, standardOutput, standardError, handed);
    const bool launched = co_await run(std::move(command));
    if (!launched) co_return false;
    log()->info("Main process launched through LaunchServices: " + bundle.string());
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await rt::EnsureActive();
  log()->error("Failed to launch the main process through LaunchServices", failure);
  co_return false;
}

#if !defined(__APPLE__)
int32_t nativeSandboxCheck() { throw quill::util::UnsupportedOperationException("sandbox_check exists on macOS only"); }
#endif

}  // namespace app::daemon::os::platform
