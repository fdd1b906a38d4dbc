#include "daemon/core/runtime/process_handle.h"

#include "daemon/core/shared/process_token.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace app::daemon::runtime {

std::optional<ProcessHandle> ProcessHandle::of(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  ProcessHandle handle(pid);
  if (!handle.isAlive()) return std::nullopt;
  return handle;
}

bool ProcessHandle::isAlive() const {
  if (::kill(static_cast<pid_t>(pid_), 0) != 0 && errno != EPERM) return false;  // EPERM: alive, but another user's
  // A process that has ended but is not yet reaped still takes signals; its state tells it apart.
  const auto fields = statFields();
  if (!fields) return false;
  return fields->empty() || (fields->front() != "Z" && fields->front() != "X");
}

std::optional<std::vector<std::string>> ProcessHandle::statFields() const { return shared::processStatFields(pid_); }

std::optional<std::string> ProcessHandle::commandLine() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string text = raw.str();
  if (text.empty()) return std::nullopt;  // a zombie or a kernel thread shows nothing
  if (text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

std::optional<std::string> ProcessHandle::executablePath() const {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
  if (error) return std::nullopt;
  return target.string();
}

}  // namespace app::daemon::runtime
