#pragma once
// Starting the test agent as a real process with chosen standard streams.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The test agent next to the running test program.
std::string TestAgentPath();
// The deliverable of the same build (the static `ombrix` program, stripped).
std::string OmbrixProgramPath();

class AgentProcess {
 public:
  // Starts the agent with `args`; its standard input and output are `in` and `out` (closed in the
  // parent by the caller), its standard error is collected as its log.
  AgentProcess(const std::vector<std::string>& args, int in, int out, const std::string& program = TestAgentPath());
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended within `timeout`, else nullopt. Waits on the
  // process's exit itself; WaitFor(0ms) asks whether it has ended.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  void Terminate();  // SIGTERM
  // All that the process has written to its standard error before this call.
  std::string Log() const;
  // Whether the log holds `text` `times` times within `timeout`; returns as soon as it does.
  bool AwaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::size_t times = 1) const;

 private:
  void CollectLog(int from);
  // Returns once the collector has read all that the pipe held when this was called.
  void DrainLog() const;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int drain_ = -1;  // eventfd: asks the collector to read what the pipe holds
  std::optional<int> status_;
  mutable std::mutex log_mutex_;
  mutable std::condition_variable log_grew_;
  std::string log_;
  mutable std::uint64_t drain_requests_ = 0;
  std::uint64_t drained_ = 0;
  bool stopping_ = false;
  std::thread collector_;
};

// Reads exactly `n` bytes from `fd` within `timeout`; fewer at the end of the stream or on timeout.
std::string ReadExactly(int fd, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Reads one line (without its line feed) within `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
void WriteAllTo(int fd, const std::string& bytes);

// A connected TCP socket to 127.0.0.1:port.
int ConnectLoopback(int port);

}  // namespace testing_support
