// Starts of `true` per second, in one run: through the agent (StartProcess, both outputs attached
// once the pid is known, as a client that shows them does, and read to their ends, then the exit
// status; the record goes once both are attached), through `ssh 127.0.0.1 true`
// against a loopback sshd with its own host key and configuration in a temporary directory, and as
// a local loop that does the same work at its best: posix_spawn of the absolute path with pipes for
// both outputs, each read to its end, then waitpid. BENCH_STARTS sets the number of starts of each
// (default 300), BENCH_ROUNDS the alternating rounds of local and agent starts (default 5); BENCH_SSH=0
// leaves out ssh; BENCH_AGENT names another agent program to start (an older build, for comparisons).
// Also the CPU time per start of the agent process and of this client (its own, during the agent rounds).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "process_calls.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace testing_support;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SpawnAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Drain(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// What the agent does for a start, done directly: both outputs on pipes, read to their ends, and
// the exit status.
int SpawnWithPipes(const char* program) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char* args[] = {const_cast<char*>(program), nullptr};
  pid_t pid;
  const int failed = ::posix_spawn(&pid, program, &actions, nullptr, args, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Drain(out[0]);
  Drain(err[0]);
  if (failed) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double LocalSpawn(int starts) {
  auto start = Clock::now();
  for (int i = 0; i < starts; ++i)
    if (SpawnWithPipes("/bin/true") != 0) std::cerr << "local start failed\n";
  return Seconds(start);
}

// The deliverable of the same build: bin/ beside this program's bench/ folder.
std::string AgentProgram() {
  if (const char* other = std::getenv("BENCH_AGENT")) return other;
  auto self = TestAgentPath();
  self = self.substr(0, self.rfind('/'));
  return self.substr(0, self.rfind('/')) + "/bin/ombrix-x86_64-unknown-linux-musl-release";
}

// CPU seconds (user and system) of a process, and of this one.
double CpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int at = 3; fields >> field && at <= 15; ++at)
    if (at >= 14) ticks += std::stoull(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Agent(ombrix_grpc::OmbrixGrpc::Stub& stub, int starts) {
  auto start = Clock::now();
  for (int i = 0; i < starts; ++i) {
    RunningProcess process(stub, {{"true"}});
    AttachedOutput out(stub, process.pid(), false);
    AttachedOutput err(stub, process.pid(), true);
    out.ReadAll();
    err.ReadAll();
    if (!process.Exit().has_code()) std::cerr << "no exit code\n";
    // Each call to its end, as a client that checks the statuses does (none is cancelled).
    if (!out.Finish().ok() || !err.Finish().ok() || !process.Finish().ok()) std::cerr << "a call failed\n";
  }
  return Seconds(start);
}

int FreePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

double Ssh(int starts, const std::string& dir) {
  const int port = FreePort();
  Run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + dir +
      "/client_key && cp " + dir + "/client_key.pub " + dir + "/authorized_keys");
  std::ofstream(dir + "/sshd_config") << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << dir
                                      << "/host_key\nAuthorizedKeysFile " << dir << "/authorized_keys\nPidFile " << dir
                                      << "/sshd.pid\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication no\n"
                                      << "UsePAM no\n";
  pid_t sshd = ::fork();
  if (sshd == 0) {
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<std::string> ssh{"/usr/bin/ssh", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                               "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", dir + "/client_key",
                               "-p", std::to_string(port), "127.0.0.1", "true"};
  // Ready once a login succeeds.
  for (int attempt = 0; attempt < 100 && SpawnAndWait(ssh) != 0; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sshd's start has no signal to wait for
  auto start = Clock::now();
  int failures = 0;
  for (int i = 0; i < starts; ++i) failures += SpawnAndWait(ssh) != 0;
  double seconds = Seconds(start);
  ::kill(sshd, SIGTERM);
  ::waitpid(sshd, nullptr, 0);
  if (failures) std::cerr << failures << " ssh runs failed\n";
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Local and agent rounds alternate, so that a machine's changing load weighs on both alike; the
// ratio is the median of the rounds' ratios.
int main() {
  const int starts = std::getenv("BENCH_STARTS") ? std::atoi(std::getenv("BENCH_STARTS")) : 300;
  const int rounds = std::max(1, std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 5);
  char pattern[] = "/tmp/ombrix-start-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::vector<double> local_rates, agent_rates, ratios;
  double agent_cpu = 0, client_cpu = 0;  // over the agent rounds
  {
    AgentOnPort agent(AgentProgram(), {"grpc-server", "--address", "127.0.0.1", "--json-output"});
    auto stub = StubTo(agent.port());
    RunningProcess(*stub, {{"true"}}).Exit();  // the connection is up
    for (int round = 0; round < rounds; ++round) {
      const double local = LocalSpawn(starts);
      const double agent_before = CpuOf(agent.process().pid()), client_before = OwnCpu();
      const double through_agent = Agent(*stub, starts);
      agent_cpu += CpuOf(agent.process().pid()) - agent_before;
      client_cpu += OwnCpu() - client_before;
      local_rates.push_back(starts / local);
      agent_rates.push_back(starts / through_agent);
      ratios.push_back(local / through_agent);
    }
  }
  const bool with_ssh = !std::getenv("BENCH_SSH") || std::string(std::getenv("BENCH_SSH")) != "0";
  double ssh = with_ssh ? Ssh(starts, dir) : 0;
  std::filesystem::remove_all(dir);
  std::printf("starts of true: %d each, %d alternating rounds (medians)\n", starts, rounds);
  std::printf("local posix_spawn, pipes:     %8.1f /s\n", Median(local_rates));
  std::printf("agent StartProcess to exit:  %8.1f /s\n", Median(agent_rates));
  if (with_ssh) {
    std::printf("ssh 127.0.0.1 true (sshd):   %8.1f /s\n", starts / ssh);
    std::printf("agent / ssh rate: %.2f\n", Median(agent_rates) * ssh / starts);
  }
  std::printf("CPU per start: agent %.3f ms, this client %.3f ms\n", 1e3 * agent_cpu / (starts * rounds),
              1e3 * client_cpu / (starts * rounds));
  std::printf("agent / local rate: %.3f\n", Median(ratios));
  return 0;
}
