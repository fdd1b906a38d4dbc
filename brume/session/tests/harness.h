#pragma once
// Helpers of the brume-session tests: temporary directories, running the program, tmux panes,
// and waiting for a condition (never for a time).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brume::session::testing {

inline std::string program() {
  const char* bin = std::getenv("BRUME_SESSION_BIN");
  return bin ? bin : "brume-session";
}

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/bst-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Polls the condition until it holds or a generous bound passes; gives whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

struct Ran {
  int status = -1;
  std::string out, err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program with the arguments, standard input from `input`, and waits for it.
inline Ran run_program(const std::vector<std::string>& args, const std::string& input = "",
                       const std::vector<std::string>& env = {}) {
  TempDir io;
  std::string in_path = io / "in", out_path = io / "out", err_path = io / "err";
  { std::ofstream(in_path, std::ios::binary) << input; }
  // Built before the fork: a test may have threads, so the forked copy only opens, moves and execs.
  std::vector<std::string> full{program()};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_path), read_file(err_path)};
}

inline std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string shell_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + quote(w);
  return out;
}

inline std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A tmux server of its own with one pane of 80 by 24.
struct Tmux {
  std::string socket;
  explicit Tmux(const std::string& name) : socket("bst-" + name + "-" + std::to_string(getpid())) {}
  ~Tmux() { kill(); }
  std::string tmux() const { return "tmux -L " + socket + " "; }
  void start(const std::string& shell_command) {
    std::system((tmux() + "-f /dev/null new-session -d -x 80 -y 24 " + quote(shell_command)).c_str());
    std::system((tmux() + "set-option -g remain-on-exit on").c_str());
  }
  std::string pane(bool escapes = false) const {
    return capture(tmux() + "capture-pane -p" + (escapes ? " -e" : "") + " 2>/dev/null");
  }
  void keys(const std::string& keys) const { std::system((tmux() + "send-keys " + keys).c_str()); }
  bool shows(const std::string& text) const {
    return eventually([&] { return pane().find(text) != std::string::npos; });
  }
  void kill() const { std::system((tmux() + "kill-server 2>/dev/null").c_str()); }
  bool alive() const { return std::system((tmux() + "has-session 2>/dev/null").c_str()) == 0; }
};

}  // namespace brume::session::testing
