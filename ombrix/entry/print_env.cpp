#include "ombrix/entry/print_env.h"

#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/logging/backtrace.h"
#include "ombrix/logging/text_forms.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifdef _WIN32
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/win32/windows_headers.h"
#else
extern char** environ;
#endif

namespace ombrix::entry {
namespace {

void Write(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    lifecycle::Panic("failed printing to stdout: " + logging::OsErrorText(errno));
  }
}

void WriteFrame(const std::string& text) {
  Write(std::string_view("\0", 1));
  Write(text);
  Write(std::string_view("\0", 1));
}

// The last component of a path when it is a plain name, else "sh".
std::string ShellName(std::string shell) {
  while (shell.size() > 1 && shell.back() == '/') shell.pop_back();
  const auto slash = shell.rfind('/');
  const std::string name = slash == std::string::npos ? shell : shell.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "sh";
  return name;
}

#ifdef _WIN32
// The environment as Windows holds it, in UTF-8.
std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  std::lock_guard env_lock(logging::EnvironmentMutex());
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1)
    entries.push_back(windows::LossyUtf8Of(std::u16string_view(reinterpret_cast<const char16_t*>(entry), wcslen(entry))));
  if (block != nullptr) FreeEnvironmentStringsW(block);
  return entries;
}

[[noreturn]] void ExecInteractiveShell(const std::string&) {
  const std::string line = "--exec-shell is only supported on Unix-like systems.\n";
  (void)!::write(2, line.data(), static_cast<unsigned>(line.size()));
  lifecycle::ExitProcess(1);
}
#else
std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  std::lock_guard env_lock(logging::EnvironmentMutex());
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

[[noreturn]] void ExecInteractiveShell(const std::string& shell) {
  const ShellLaunch launch = InteractiveShellLaunch(shell);
  {
    std::lock_guard lock(logging::EnvironmentMutex());
    for (const auto& [name, value] : launch.variables) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<char*> argv;
  for (const auto& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  ::execvp(shell.c_str(), argv.data());
  const int error = errno;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string line = "Failed to exec shell " + shell + ": " + logging::OsErrorText(error) + "\n";
  (void)!::write(2, line.data(), line.size());
  lifecycle::ExitProcess(1);
}
#endif

}  // namespace

ShellLaunch InteractiveShellLaunch(const std::string& shell) {
  const std::string name = ShellName(shell);
  ShellLaunch launch;
  launch.arguments.push_back(shell);
  if (name == "bash") {
    launch.arguments.insert(launch.arguments.end(), {"--noprofile", "--norc"});
  } else if (name == "zsh") {
    launch.arguments.insert(launch.arguments.end(), {"--no-rcs", "--no-globalrcs"});
    launch.variables.emplace_back("DISABLE_AUTO_UPDATE", "true");
  } else if (name == "fish") {
    launch.arguments.push_back("--no-config");
  } else if (name == "nu") {
    launch.arguments.push_back("--no-config-file");
  } else if (name == "sh" || name == "ash" || name == "ksh" || name == "dash") {
    launch.variables.emplace_back("ENV", "/dev/null");
  }
  launch.arguments.push_back("-i");
  return launch;
}

void RunPrintEnv(const PrintEnv& options) {
  {
    std::lock_guard stdout_lock(lifecycle::StdoutMutex());
    const std::string_view separator = options.print0 ? std::string_view("\0", 1) : std::string_view("\n");
    if (!options.header.empty()) {
      Write(options.header);
      Write(separator);
    }
    if (!options.h1.empty()) WriteFrame(options.h1);
    const std::vector<std::string> entries = EnvironmentEntries();
    for (const auto& entry : entries) {
      // Split at the first "=" that is not the first byte; an entry without one is not a variable.
      if (entry.size() < 2 || entry.find('=', 1) == std::string::npos) continue;
      Write(entry);
      Write(separator);
    }
    if (!options.h2.empty()) WriteFrame(options.h2);
    if (std::fflush(stdout) != 0) lifecycle::Panic("failed flushing stdout: " + logging::OsErrorText(errno));
  }
  if (!options.exec_shell.empty()) ExecInteractiveShell(options.exec_shell);
}

}  // namespace ombrix::entry
