#pragma once
// Runs the agent's deploy script in a chosen shell as the engine's bootstrap would (the variables
// assigned in front of it), with a PATH of links to the real tools (some left out, some replaced by
// stubs), answering its marker lines on its standard input.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace app::daemon::ombrix::testing {

// Writes to a script that has ended fail instead of ending the test.
inline const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::string shellQuoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::optional<std::filesystem::path> findProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A directory of links to the tools the script uses, without `hidden`, with `stubs` (name to script).
inline void makeToolDirectory(const std::filesystem::path& dir, const std::set<std::string>& hidden,
                              const std::map<std::string, std::string>& stubs) {
  std::filesystem::create_directories(dir);
  for (const char* tool : {"uname", "head", "sed", "mkdir", "rm", "mv", "ls", "df", "tail", "awk", "chmod", "sha1sum", "shasum", "curl",
                           "wget", "tar", "gzip", "setsid", "sleep", "cat", "env", "perl", "id"}) {
    if (hidden.count(tool) || stubs.count(tool)) continue;
    if (auto real = findProgram(tool)) std::filesystem::create_symlink(*real, dir / tool);
  }
  for (const auto& [name, text] : stubs) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << text << "\n";
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
}

struct Reply {
  std::string text;
  bool closeInput = false;
};

struct ScriptRun {
  int exitCode = -1;
  std::vector<std::string> lines;
  bool saw(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  bool sawPrefix(const std::string& prefix) const {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// Runs `script` in `shell` with `variables` assigned in front; `onLine` answers each output line.
// Returns once the output ended (the script and whatever inherited its output) and the shell exited.
inline ScriptRun runScript(const std::string& shell, const std::string& script, const std::vector<std::pair<std::string, std::string>>& variables,
                           const std::map<std::string, std::string>& environment, const std::function<Reply(const std::string&)>& onLine) {
  std::string text;
  for (const auto& [name, value] : variables) text += name + "=" + shellQuoted(value) + "\n";
  text += script;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  std::vector<std::string> envText;
  for (const auto& [k, v] : environment) envText.push_back(k + "=" + v);
  // Built before the fork: the forked copy of this threaded process only moves descriptors and execs.
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argText = {shell, "-c", text};
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(shell.c_str(), argv.data(), env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  int input = in[1];
  FILE* output = ::fdopen(out[0], "r");
  ScriptRun run;
  char* buffer = nullptr;
  size_t size = 0;
  ssize_t got;
  while ((got = ::getline(&buffer, &size, output)) >= 0) {
    std::string line(buffer, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    run.lines.push_back(line);
    const Reply reply = onLine(line);
    if (input >= 0 && !reply.text.empty()) {
      if (::write(input, reply.text.data(), reply.text.size()) < 0) {
        ::close(input);
        input = -1;
      }
    }
    if (input >= 0 && reply.closeInput) {
      ::close(input);
      input = -1;
    }
  }
  std::free(buffer);
  std::fclose(output);
  if (input >= 0) ::close(input);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace app::daemon::ombrix::testing
