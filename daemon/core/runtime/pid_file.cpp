#include "daemon/core/runtime/pid_file.h"

#include "applib/logger/logger.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/paths.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace app::daemon::runtime {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::FeaturesFuncs;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("pid-file");
  return logger;
}

// The development runtime that runs the daemon's code from a build tree, marked by the package name.
constexpr std::string_view kDevelopmentLauncher = "java";
constexpr std::string_view kDevelopmentMarker = "com.velmora.app.daemon.";

bool inTest() { return quill::util::EnvironmentVariable("VELMORAD_IN_TEST") == "1"; }

std::string firstLine(const std::string& text) {
  const auto end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

fs::path PidFileFuncs::pidFilePath() { return DaemonPaths::dataDirectory() / "pid"; }

void PidFileFuncs::writePidFile(const fs::path& path) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ::getpid() << app::logger::kLineSeparator;
  out.close();
  if (!out) throw quill::util::IOException("Cannot write " + path.string());
}

std::optional<int64_t> PidFileFuncs::readPidFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(path)) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  }
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string text = raw.str();
  const std::string absolute = shared::makeAbsolute(path).string();
  if (text.empty()) {
    log()->warn("PID file " + absolute + " is empty");
    return std::nullopt;
  }
  const std::string line = firstLine(text);
  long long pid = 0;
  if (FeaturesFuncs::parseSignedDecimal(line, pid)) return pid;
  log()->warn("PID file " + absolute + ": line 0 is not a valid PID: '" + line + "'");
  return std::nullopt;
}

bool PidFileFuncs::isExecutableNamed(std::string_view executablePath, std::string_view name, app::os::Os os) {
  const auto slash = executablePath.find_last_of(os == app::os::Os::Windows ? "/\\" : "/");
  const std::string_view fileName = slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
  if (os != app::os::Os::Windows) return fileName == name;
  return equalIgnoringCase(fileName, name) || equalIgnoringCase(fileName, std::string(name) + ".exe");
}

std::optional<ProcessHandle> PidFileFuncs::daemonProcessHandle(int64_t pid) {
  auto handle = ProcessHandle::of(pid);
  if (!handle) return std::nullopt;
  const auto commandLine = handle->commandLine();
  if (!commandLine) {
    log()->warn("PID " + std::to_string(pid) + ": cannot read command line; not taking it for our daemon");
    return std::nullopt;
  }
  const auto executable = handle->executablePath();
  const bool daemon = executable && (isExecutableNamed(*executable, "velmorad") ||
                                     (isExecutableNamed(*executable, kDevelopmentLauncher) &&
                                      (commandLine->find(kDevelopmentMarker) != std::string::npos || inTest())));
  if (daemon) return handle;
  log()->warn("Process " + std::to_string(pid) + " command '" + executable.value_or("null") + "' (full command line '" +
              *commandLine + "') does not look like the daemon");
  return std::nullopt;
}

std::optional<ProcessHandle> PidFileFuncs::getProcessByPidFile() {
  const auto pid = readPidFile(pidFilePath());
  if (!pid) return std::nullopt;
  return daemonProcessHandle(*pid);
}

std::string PidFileFuncs::pidFileDiagnosticInfo() {
  const auto pid = readPidFile(pidFilePath());
  const auto handle = pid ? ProcessHandle::of(*pid) : std::nullopt;
  const auto commandLine = handle ? handle->commandLine() : std::nullopt;
  return "pid: " + (pid ? std::to_string(*pid) : "null") + ", processHandle: " + (handle ? "true" : "false") +
         ", commandLine: " + commandLine.value_or("null");
}

}  // namespace app::daemon::runtime
