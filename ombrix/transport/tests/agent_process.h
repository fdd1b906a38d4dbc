#pragma once
// Starting the test agent as a real process with chosen standard streams.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The test agent next to the running test program.
std::string TestAgentPath();
// The `ombrix` program of the same build.
std::string OmbrixProgramPath();

class AgentProcess {
 public:
  // Starts the agent with `args`; its standard input and output are `in` and `out` (closed in the
  // parent by the caller), its standard error goes to a log file.
  AgentProcess(const std::vector<std::string>& args, int in, int out, const std::string& program = TestAgentPath());
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended within `timeout`, else nullopt.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  void Terminate();  // SIGTERM
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> status_;
};

// Reads exactly `n` bytes from `fd` within `timeout`; fewer at the end of the stream or on timeout.
std::string ReadExactly(int fd, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Reads one line (without its line feed) within `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
void WriteAllTo(int fd, const std::string& bytes);

// A connected TCP socket to 127.0.0.1:port.
int ConnectLoopback(int port);

}  // namespace testing_support
