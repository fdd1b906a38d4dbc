#pragma once
// Launcher runs of the built velmorad: bundles made of a stripped copy of the program (hard links of
// one file per test program), and runs of any mode with their output, exit status and log files.

#include "daemon/core/startup/tests/daemon_process.h"

#include <nlohmann/json.hpp>

namespace app::daemon::testing {

// The stripped program, made once per test program.
inline const fs::path& strippedProgram() {
  static const fs::path program = [] {
    char pattern[] = "/tmp/vl-XXXXXX";
    const fs::path directory = ::mkdtemp(pattern);
    const fs::path target = directory / "velmorad";
    const std::string command = "objcopy --strip-debug '" + std::string(VELMORAD_BINARY) + "' '" + target.string() + "'";
    if (std::system(command.c_str()) != 0) fs::copy_file(VELMORAD_BINARY, target);
    return target;
  }();
  return program;
}

inline void removeStrippedProgram() {
  std::error_code ignored;
  fs::remove_all(strippedProgram().parent_path(), ignored);
}

// A bundle directory at `bundle` holding bin/velmorad, optionally with a version override.
inline fs::path makeBundle(const fs::path& bundle, const std::optional<std::string>& version = std::nullopt,
                           const fs::path& program = strippedProgram()) {
  fs::create_directories(bundle / "bin");
  std::error_code notLinked;
  fs::create_hard_link(program, bundle / "bin" / "velmorad", notLinked);
  if (notLinked) fs::copy_file(program, bundle / "bin" / "velmorad");
  if (version) writeFile(bundle / "VERSION-OVERRIDE", *version + "\n");
  return bundle / "bin" / "velmorad";
}

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// One run of `program` with `args`, started at once; finish() waits for its end.
class ModeRun {
 public:
  ModeRun(const TempHome& home, const std::map<std::string, std::string>& environment, const fs::path& program,
          const std::vector<std::string>& args) {
    static int counter = 0;
    const std::string tag = "run" + std::to_string(++counter);
    out_ = home.root() / (tag + ".out");
    err_ = home.root() / (tag + ".err");
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ModeRun() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // What the run has written to its standard output so far.
  std::string outputSoFar() const { return readFile(out_); }
  RunResult finish() {
    int status = 0;
    if (pid_ > 0 && !done_) {
      ::waitpid(pid_, &status, 0);
      done_ = true;
      result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    result_.out = readFile(out_);
    result_.err = readFile(err_);
    return result_;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool done_ = false;
  RunResult result_;
};

inline RunResult runMode(const TempHome& home, const std::map<std::string, std::string>& environment, const fs::path& program,
                         const std::vector<std::string>& args) {
  return ModeRun(home, environment, program, args).finish();
}

// Running: an ended process that its parent has not reaped yet does not count.
inline bool alive(int64_t pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The concatenated logs of one mode ("handle-uri", "ssh-askpass", "launcher") in the log directory.
inline std::string modeLogs(const TempHome& home, const std::string& prefix) {
  std::string text;
  std::error_code error;
  for (fs::directory_iterator it(home.logs(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(prefix + "-", 0) == 0) text += readFile(it->path());
  }
  return text;
}

// Asks the daemon at `socket` to stop and waits for process `pid` to end.
inline bool stopDaemon(const fs::path& socket, int64_t pid) {
  curl(socket, "POST", "/internal/shutdown", R"({"reason":"test","requesterProcessToken":null})");
  return eventually([&] { return !alive(pid); });
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace app::daemon::testing
