// The user's login shell, the environment its start-up files set up, and executables along its PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>

#include "kernel/base/errors.h"
#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/logging/backtrace.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/processes/environment_traces.h"
#include "ombrix/service/processes/process_service.h"
#include "ombrix/service/processes/shell_env_reader.h"
#include "ombrix/service/processes/supervision.h"
#include "ombrix/service/spawning/executor.h"
#include "ombrix/system/user_database.h"

namespace ombrix::service::processes {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kUnix = "ombrix_service::processes::unix";
constexpr std::string_view kReader = "ombrix_service::processes::shell_env_reader";
constexpr std::string_view kDefinition = "ombrix_service::processes::definition";
constexpr std::size_t kCaptureLimit = 262144;

std::optional<std::string> Variable(const char* name) {
  std::lock_guard lock(logging::EnvironmentMutex());
  const char* value = ::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Reads a child's or a file's output, at most 256 KiB; nothing on a read error.
asio::awaitable<std::optional<std::string>> CaptureOutput(spawning::AsyncReader& reader, const std::string& name) {
  std::string bytes;
  std::uint8_t chunk[8192];
  while (bytes.size() < kCaptureLimit) {
    auto room = std::min(sizeof chunk, kCaptureLimit - bytes.size());
    auto outcome = co_await reader.ReadSome(std::span(chunk, room));
    if (outcome.error) {
      OMBRIX_DEBUG(kUnix, "Failed to read data from " + name, {logging::Str("err", logging::OsErrorText(outcome.error))});
      co_return std::nullopt;
    }
    if (outcome.count == 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk), outcome.count);
  }
  if (!logging::IsValidUtf8(bytes)) {
    OMBRIX_DEBUG(kUnix, "Failed to decode output of " + name, {logging::Str("err", "invalid utf-8 sequence")});
    co_return std::nullopt;
  }
  OMBRIX_DEBUG(kUnix, "", {logging::Str("result", bytes)});
  co_return bytes;
}

std::optional<std::string> ReadPasswdFile() {
  std::ifstream file(system::kPasswdFile, std::ios::binary);
  if (!file) {
    OMBRIX_DEBUG("ombrix_service::processes::unix::os_specific", "Failed to open /etc/passwd for reading",
                 {logging::Str("err", logging::OsErrorText(errno))});
    return std::nullopt;
  }
  std::string bytes(kCaptureLimit, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (!logging::IsValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

asio::awaitable<std::optional<std::string>> CaptureGetent() {
  const std::string name = "getent passwd";
  spawning::Command command{"getent", {"passwd"}, std::nullopt, spawning::EnvPolicy::Clear()};
  spawning::SpawnedChild child;
  try {
    child = co_await spawning::StartProcess(command, kAuxiliaryPty);
  } catch (const spawning::SpawnError& error) {
    OMBRIX_DEBUG(kUnix, "Failed to execute " + name,
                 {logging::Num("errno", error.error_number()), logging::Str("message", spawning::ChainText(std::current_exception())),
                  logging::Raw("command", spawning::TextOf(command))});
    co_return std::nullopt;
  }
  child.stdin_writer.reset();
  LogChildStderr(name, std::move(child.stderr_reader), child.pid);
  std::optional<std::string> text;
  if (child.stdout_reader) {
    text = co_await CaptureOutput(*child.stdout_reader, name);
  } else {
    OMBRIX_ERROR(kReader, "", {logging::Str("msg", "Internal error: no stdout in " + name)});
  }
  TerminateThenKill(std::move(child.process), name);
  co_return text;
}

std::optional<std::string> OwnExecutable() {
  std::string target(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> SearchIn(std::string_view directories, const std::string& file) {
  std::vector<std::string> found;
  auto home = Variable("HOME");
  for (;;) {
    auto colon = directories.find(':');
    std::string dir(directories.substr(0, colon));
    if (home && !home->empty() && logging::IsValidUtf8(*home) && (dir == "~" || dir.starts_with("~/")))
      dir = *home + dir.substr(1);
    std::string candidate = dir.empty() ? file : dir + (dir.back() == '/' ? "" : "/") + file;
    if (IsExecutableFile(candidate)) found.push_back(candidate);
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  return found;
}

// The same on the blocking pool: each candidate is a stat, which a slow or hung mount makes wait.
asio::awaitable<std::vector<std::string>> SearchInOffLoop(std::string directories, std::string file) {
  auto search = [directories = std::move(directories), file = std::move(file)] { return SearchIn(directories, file); };
  co_return co_await lifecycle::RunBlocking(search);
}

// An absolute path's parent and last name ("." components and trailing slashes skipped); nothing
// for a path that is not absolute or ends in the root or "..".
std::optional<std::pair<std::string, std::string>> SplitAbsolute(std::string path) {
  if (!path.starts_with("/")) return std::nullopt;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
      if (path.empty()) path = "/";
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return std::make_pair(slash == 0 ? std::string("/") : path.substr(0, slash), name);
}

}  // namespace

asio::awaitable<std::string> ProcessService::GetUserLoginShell() {
  auto lookup = []() -> asio::awaitable<std::string> {
    auto span = logging::SpanIfEnabled(logging::Level::Trace, "get_user_login_shell", kUnix);
    co_return co_await lifecycle::InSpan(std::move(span), []() -> asio::awaitable<std::string> {
      const uid_t uid = ::geteuid();
      std::optional<std::string> shell;
      auto text = co_await CaptureGetent();
      if (text) {
        shell = system::FindLoginShellInPasswd(*text, uid);
      } else {
        // The file may sit on a slow or hung mount: read on the blocking pool.
        auto file = co_await lifecycle::RunBlocking(ReadPasswdFile);
        if (file) shell = system::FindLoginShellInPasswd(*file, uid);
      }
      if (!shell) {
        OMBRIX_INFO(kUnix, "Ombrix failed to get OS-specific shell. Falling back to environment variables.");
        auto variable = Variable("SHELL");
        shell = variable && logging::IsValidUtf8(*variable) ? *variable : "/bin/sh";
      }
      OMBRIX_TRACE(kUnix, "", {logging::Str("return", *shell)});
      co_return *shell;
    }());
  };
  co_return co_await TracedLoginShell(lookup());
}

asio::awaitable<EnvOutcome> ProcessService::GetEnvironmentVariables(EnvMode mode) {
  auto body = [](ProcessService* self, EnvMode mode) -> asio::awaitable<EnvOutcome> {
    OMBRIX_DEBUG(kUnix, "Getting shell env variables");
    if (mode == EnvMode::kMinimal) {
      std::vector<std::string> entries;
      for (const char* name : {"PATH", "SHELL"})
        if (auto value = Variable(name); value && logging::IsValidUtf8(*value)) entries.push_back(std::string(name) + "=" + *value);
      co_return entries;
    }
    auto executable = OwnExecutable();
    if (!executable) co_return logging::OsErrorText(errno);
    auto shell = co_await self->GetUserLoginShell();
    co_return co_await ReadShellEnvironment(shell, mode == EnvMode::kLoginInteractive, *executable, self->running_);
  };
  co_return co_await TracedEnvironment(mode, body(this, mode));
}

asio::awaitable<std::vector<std::string>> ProcessService::FindExeInPath(std::string binary_name) {
  auto body = [](ProcessService* self, std::string name) -> asio::awaitable<std::vector<std::string>> {
    if (name.find('/') == std::string::npos) {
      auto path = co_await self->SearchPath();
      co_return co_await SearchInOffLoop(std::move(path), name);
    }
    auto split = SplitAbsolute(name);
    if (!split) {
      OMBRIX_WARN(kDefinition, "Should be either absolute path to executable of plain filename to search, got: " + name);
      co_return std::vector<std::string>{};
    }
    co_return co_await SearchInOffLoop(std::move(split->first), std::move(split->second));
  };
  co_return co_await TracedExeSearch(binary_name, body(this, binary_name));
}

}  // namespace ombrix::service::processes
