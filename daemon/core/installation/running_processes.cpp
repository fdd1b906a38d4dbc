#include "daemon/core/installation/running_processes.h"

#include "applib/worker/duration_text.h"
#include "daemon/core/installation/bundle_directories.h"
#include "daemon/core/shared/process_token.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace app::daemon::installation {

namespace fs = std::filesystem;
using app::os::Os;

namespace {

std::string joinDescriptions(const std::vector<ProcessHandle>& processes) {
  std::string text;
  for (const auto& process : processes) {
    if (!text.empty()) text += "\n";
    text += RunningProcessesFuncs::describe(process);
  }
  return text;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string RunningProcessesFuncs::normalizeSeparators(std::string text, Os os) {
  if (os == Os::Windows) std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool RunningProcessesFuncs::isAbsolute(const std::string& normalized, Os os) {
  if (os != Os::Windows) return !normalized.empty() && normalized.front() == '/';
  if (normalized.size() >= 3 && normalized[1] == ':' && normalized[2] == '/') return true;
  return normalized.rfind("//", 0) == 0;
}

bool RunningProcessesFuncs::isRunningFrom(const std::optional<std::string>& command, const fs::path& root, Os os) {
  if (!command) return false;
  std::string c = normalizeSeparators(*command, os);
  std::string r = normalizeSeparators(root.string(), os);
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty() || !isAbsolute(c, os)) return false;
  const std::string prefix = r + "/";
  if (os == Os::Windows) return lowered(c).rfind(lowered(prefix), 0) == 0;
  return c.rfind(prefix, 0) == 0;
}

bool RunningProcessesFuncs::samePathText(const std::string& a, const std::string& b, Os os) {
  return os == Os::Windows ? lowered(a) == lowered(b) : a == b;
}

std::string RunningProcessesFuncs::describe(const ProcessHandle& process) {
  return "pid=" + std::to_string(process.pid()) + " command=" + process.executablePath().value_or("null");
}

std::vector<ProcessHandle> RunningProcessesFuncs::processesRunningUnder(const fs::path& root, const LoggerPtr& logger) {
  fs::path compared = root;
  std::error_code missing;
  if (fs::exists(root, missing)) {
    try {
      compared = fs::canonical(root);
    } catch (...) {
      logger->debug("Cannot resolve the real path of " + root.string() + ", using it as is", std::current_exception());
    }
  }
  std::vector<ProcessHandle> found;
  try {
    const int64_t self = app::daemon::shared::ProcessTokenFuncs::currentPid();
    for (const int64_t pid : ProcessHandle::allPids()) {
      if (pid == self) continue;
      const auto process = ProcessHandle::of(pid);
      if (!process) continue;
      if (isRunningFrom(process->executablePath(), compared)) found.push_back(*process);
    }
  } catch (...) {
    logger->warn("Cannot list the processes that run from " + root.string(), std::current_exception());
    return {};
  }
  return found;
}

bool RunningProcessesFuncs::awaitExit(const ProcessHandle& process, std::chrono::milliseconds timeout) {
  return process.awaitExit(timeout);
}

bool RunningProcessesFuncs::terminate(const ProcessHandle& process, const LoggerPtr& logger,
                                      const std::optional<std::string>& description, std::chrono::milliseconds timeout) {
  const std::string text = description.value_or(describe(process));
  logger->debug("Terminating " + text + "...");
  process.requestTermination(false);
  if (awaitExit(process, timeout)) {
    logger->info("Terminated " + text);
    return true;
  }
  logger->debug("Forcibly terminating " + text + "...");
  process.requestTermination(true);
  if (awaitExit(process, timeout)) {
    logger->info("Forcibly terminated " + text);
    return true;
  }
  logger->warn(text + " is still alive " + app::worker::durationText(timeout) + " after the forced kill");
  return false;
}

std::vector<ProcessHandle> RunningProcessesFuncs::terminateProcessesRunningUnder(const fs::path& root,
                                                                                const LoggerPtr& logger) {
  try {
    BundleDirectoriesFuncs::requireSafeBundleDirectory(root);
  } catch (const std::exception& refusal) {
    logger->warn(std::string(refusal.what()) + "; no process is ended");
    return {};
  }
  const auto processes = processesRunningUnder(root, logger);
  if (processes.empty()) return {};
  logger->info("Stopping " + std::to_string(processes.size()) + " process(es) that run from " + root.string() + ":\n" +
               joinDescriptions(processes));
  std::vector<ProcessHandle> survivors;
  for (const auto& process : processes) {
    if (!terminate(process, logger)) survivors.push_back(process);
  }
  if (!survivors.empty()) {
    logger->warn(std::to_string(survivors.size()) + " process(es) that run from " + root.string() + " did not exit:\n" +
                 joinDescriptions(survivors));
  }
  return survivors;
}

}  // namespace app::daemon::installation
