#pragma once
// A built velmorad started as a child process in a temporary home of its own: data, log, cache and
// runtime directories below one short temporary directory, the environment given by the test only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace app::daemon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string hash32(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

// Polls `done` until it holds or `limit` passes; the answer tells which.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/vd-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    // No error report leaves a test's daemon; a test that writes its own configuration may change that.
    writeFile(data() / "static_config.json", R"({"observability.corvane.reporting": "off"})");
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path logs() const { return root_ / "logs"; }
  fs::path run() const { return root_ / "run"; }
  // The environment of a daemon that lives here.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", root_.string()},
            {"VELMORA_DAEMON_DATA_DIRECTORY", data().string()},
            {"VELMORA_DAEMON_LOG_DIRECTORY", logs().string()},
            {"VELMORA_DAEMON_CACHE_DIRECTORY", (root_ / "cache").string()},
            {"VELMORA_DAEMON_BUNDLES_DIRECTORY", (root_ / "bundles").string()},
            {"XDG_RUNTIME_DIR", run().string()}};
  }
  fs::path expectedSocket() const { return run() / ("velmorad-" + hash32(data().string())); }
  // The daemon starts its askpass program beside the executable of its installed bundle.
  void installAskpass(const fs::path& askpass) const {
    const fs::path bin = root_ / "bundles/current/velmorad/bin";
    fs::create_directories(bin);
    fs::create_symlink(askpass, bin / "askpass");
  }

 private:
  fs::path root_;
};

class DaemonProcess {
 public:
  DaemonProcess(const TempHome& home, std::map<std::string, std::string> environment, std::string tag = "daemon")
      : out_(home.root() / (tag + ".out")), err_(home.root() / (tag + ".err")) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = VELMORAD_BINARY;
    std::string mode = "run";
    char* argv[] = {binary.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exitCode_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once the process has ended by itself within `limit`; none when it is still running
  // (-signal for a process ended by a signal).
  std::optional<int> waitForExit(std::chrono::milliseconds limit = 30s) {
    eventually([&] { return poll(); }, limit);
    return exitCode_;
  }
  bool running() { return !poll(); }
  std::string standardError() const { return readFile(err_); }

 private:
  bool poll() {
    if (exitCode_) return true;
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
  }
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// One request over the Unix-domain socket with curl; status 0 when nothing answered.
inline CurlAnswer curl(const fs::path& socket, const std::string& method, const std::string& path,
                       const std::optional<std::string>& jsonBody = std::nullopt) {
  std::string command = "curl -s --max-time 10 --unix-socket '" + socket.string() + "' -X " + method +
                        " -w '\\n%{http_code}' ";
  if (jsonBody) command += "-H 'Content-Type: application/json' --data-raw '" + *jsonBody + "' ";
  command += "'http://localhost" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe) ::pclose(pipe);
  CurlAnswer answer;
  const auto newline = output.rfind('\n');
  if (newline == std::string::npos) return answer;
  answer.body = output.substr(0, newline);
  answer.status = std::atoi(output.substr(newline + 1).c_str());
  return answer;
}

inline fs::path logFileOf(const TempHome& home, pid_t pid) {
  return home.logs() / ("daemon-" + std::to_string(pid) + ".log");
}

#define SKIP_AS_ROOT() \
  if (::geteuid() == 0) GTEST_SKIP() << "runs as the unprivileged test user (scripts/test)"

}  // namespace app::daemon::testing
