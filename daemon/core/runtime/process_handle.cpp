#include "daemon/core/runtime/process_handle.h"

#include "daemon/core/shared/process_token.h"

#include "kernel/base/errors.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

bool ProcessHandle::requestTermination(bool force) const {
  if (pid_ <= 0) return false;  // 0 and negative ids would reach a whole group or everyone
  return ::kill(static_cast<pid_t>(pid_), force ? SIGKILL : SIGTERM) == 0;
}

std::optional<std::chrono::nanoseconds> ProcessHandle::age() const {
  const auto fields = statFields();
  if (!fields || fields->size() <= 19) return std::nullopt;  // field 22, the start in clock ticks since boot
  std::ifstream uptimeFile("/proc/uptime");
  double uptime = 0;
  if (!(uptimeFile >> uptime)) return std::nullopt;
  const double started = std::stod((*fields)[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(uptime - started));
}

bool ProcessHandle::awaitExit(std::chrono::milliseconds timeout) const {
  if (pid_ <= 0) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid_), 0));
  if (fd < 0) return errno == ESRCH;  // already gone
  pollfd waiting{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

std::vector<int64_t> ProcessHandle::allPids() {
  std::vector<int64_t> pids;
  try {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
      pids.push_back(std::stoll(name));
    }
  } catch (const std::filesystem::filesystem_error& failure) {
    throw quill::util::IOException(std::string("Cannot list the processes: ") + failure.what());
  }
  return pids;
}

}  // namespace app::daemon::runtime
