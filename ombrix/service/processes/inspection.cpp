#include "ombrix/service/processes/inspection.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "ombrix/system/user_database.h"

namespace ombrix::service::processes {

namespace {

constexpr std::int64_t kMaxPid = INT_MAX;

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The accounts that name a process's user: passwd entries in order, without system shells of
// no-login accounts and ids of 65536 or more.
using UserTable = std::vector<std::pair<std::uint32_t, std::string>>;

UserTable ReadUsers() {
  UserTable users;
  auto text = ReadWhole(system::kPasswdFile);
  if (!text) return users;
  for (const auto& entry : system::ParsePasswd(*text)) {
    if (entry.shell.ends_with("/false") || entry.shell.ends_with("/uucico")) continue;
    char* end = nullptr;
    unsigned long uid = std::strtoul(entry.uid.c_str(), &end, 10);
    if (entry.uid.empty() || *end != '\0' || uid >= 65536) continue;
    users.emplace_back(static_cast<std::uint32_t>(uid), entry.name);
  }
  return users;
}

std::optional<std::uint64_t> BootTime() {
  auto stat = ReadWhole("/proc/stat");
  if (!stat) return std::nullopt;
  auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(stat->c_str() + at + 7, nullptr, 10);
}

struct StatLine {
  std::string name;
  std::int64_t parent = 0;
  std::uint64_t start_ticks = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid ... starttime(22nd) ..."; the name may hold ") ".
std::optional<StatLine> ReadStat(const std::string& dir) {
  auto text = ReadWhole(dir + "/stat");
  if (!text) return std::nullopt;
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.name = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::string field;
  for (int index = 3; rest >> field; ++index) {
    if (index == 4) line.parent = std::strtoll(field.c_str(), nullptr, 10);
    if (index == 22) {
      line.start_ticks = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  return line;
}

std::optional<std::uint32_t> RealUid(const std::string& dir) {
  auto text = ReadWhole(dir + "/status");
  if (!text) return std::nullopt;
  auto at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(text->c_str() + at + 5, nullptr, 10));
}

std::optional<ProcessSnapshot> Snapshot(std::int64_t pid, const UserTable& users, std::optional<std::uint64_t> boot) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = ReadStat(dir);
  if (!stat) return std::nullopt;
  ProcessSnapshot snapshot;
  snapshot.pid = pid;
  if (stat->parent > 0) snapshot.parent_pid = stat->parent;
  if (auto exe = ReadLink(dir + "/exe")) {
    snapshot.executable = LossyUtf8(*exe);
  } else if (!stat->name.empty()) {
    snapshot.executable = LossyUtf8(stat->name);
  }
  if (boot) {
    std::uint64_t seconds = *boot + stat->start_ticks / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    if (seconds != 0)
      snapshot.start_epoch_ms = seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
  }
  if (auto uid = RealUid(dir)) {
    for (const auto& [id, name] : users)
      if (id == *uid) {
        snapshot.user = name;
        break;
      }
  }
  return snapshot;
}

bool ValidPid(std::int64_t pid) { return pid > 0 && pid <= kMaxPid; }

}  // namespace

std::optional<int> SignallablePid(std::int64_t pid) {
  if (!ValidPid(pid)) return std::nullopt;
  return static_cast<int>(pid);
}

std::vector<ProcessSnapshot> ReadAllProcesses() {
  std::vector<ProcessSnapshot> snapshots;
  auto users = ReadUsers();
  auto boot = BootTime();
  DIR* proc = ::opendir("/proc");
  if (!proc) return snapshots;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long long pid = std::strtoll(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (auto snapshot = Snapshot(pid, users, boot)) snapshots.push_back(std::move(*snapshot));
  }
  ::closedir(proc);
  return snapshots;
}

std::optional<ProcessSnapshot> ReadProcess(std::int64_t pid) {
  if (!ValidPid(pid)) return std::nullopt;
  return Snapshot(pid, ReadUsers(), BootTime());
}

std::optional<std::vector<std::string>> ReadProcessArguments(std::int64_t pid) {
  if (!ValidPid(pid)) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (!ReadStat(dir)) return std::nullopt;
  auto cmdline = ReadWhole(dir + "/cmdline");
  std::vector<std::string> arguments;
  if (!cmdline) return arguments;
  std::string_view rest(*cmdline);
  bool first = true;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    auto item = rest.substr(0, nul);
    if (!first) arguments.push_back(LossyUtf8(item));
    first = false;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return arguments;
}

bool SignalProcessById(std::int64_t pid, int signal) {
  auto target = SignallablePid(pid);
  if (!target || !ReadStat("/proc/" + std::to_string(*target))) return false;
  return ::kill(*target, signal) == 0;
}

bool KillProcessById(std::int64_t pid) { return SignalProcessById(pid, SIGKILL); }

std::optional<bool> TerminateProcessById(std::int64_t pid) { return SignalProcessById(pid, SIGTERM); }

}  // namespace ombrix::service::processes
