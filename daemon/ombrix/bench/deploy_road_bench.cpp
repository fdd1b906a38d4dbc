// Whole-program timings against the loopback sshd: from startDeploy to SuccessfullyDeployedOmbrix for
// our built agent as a local build, cold (the remote cache emptied, so the build is uploaded) and warm
// (the cached build reused), against the same work done by hand in the same run: scp of the same binary
// and ssh starting it with setsid until its "~OUTPUT: " line (cold), and that ssh alone (warm). The
// daemon's ssh commands compress (-C), so the cold peer is timed with and without -C.
// Prints the best times and their ratios; VELMORA_BENCH_ROUNDS sets the rounds (default 5).

#include "daemon/ombrix/tests/road_fixture.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace app::daemon::ombrix::testing {
namespace {

using namespace road;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Silent final : public app::logger::Logger {
 public:
  using Logger::log;
  void log(const app::logger::LogMessage&) override {}
};

// Runs `ssh ... command` and reads its output until the agent's "~OUTPUT: " line; the agent's pid from
// its "~SELF-CHECK:" line, or -1 when the output ended first. The ssh client is ended afterwards.
int sshUntilAgentListens(const std::vector<std::string>& words) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t none;  // the runtime's threads block signals, and a mask outlives exec
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  int pid = -1;
  bool listening = false;
  char* line = nullptr;
  size_t capacity = 0;
  while (!listening && ::getline(&line, &capacity, lines) > 0) {
    const std::string text(line);
    if (text.rfind("~SELF-CHECK:", 0) == 0) pid = nlohmann::json::parse(text.substr(12)).at("pid").get<int>();
    listening = text.rfind("~OUTPUT: ", 0) == 0;
  }
  std::free(line);
  ::kill(child, SIGKILL);
  ::fclose(lines);
  ::waitpid(child, nullptr, 0);
  return listening ? pid : -1;
}

void endAgent(int pid) {
  if (pid <= 1) return;
  ::kill(pid, SIGKILL);
  awaitProcessEnd(pid);
}

struct Best {
  double value = 1e9;
  void take(double seconds) { value = std::min(value, seconds); }
};

int run() {
  const char* roundsText = std::getenv("VELMORA_BENCH_ROUNDS");
  const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 5;
  auto silence = app::logger::Companion::instance()->setGlobalDelegate(std::make_shared<Silent>());
  Road road;
  const std::string user = LoopbackSshd::currentUser();
  const std::string port = std::to_string(road.sshPort());
  const fs::path peerDir = road.dir() / "peer";
  fs::create_directories(peerDir);
  const std::string peerBinary = (peerDir / "ombrix").string();
  const std::string startCommand = "setsid " + peerBinary + " grpc-server --address=127.0.0.1 --json-output < /dev/null";
  const std::vector<std::string> startPeer = {"ssh", "-F", road.clientConfig().string(), "-p", port, user + "@127.0.0.1", startCommand};
  const std::vector<std::string> startPeerCompressed = {"ssh", "-C", "-F", road.clientConfig().string(), "-p", port, user + "@127.0.0.1",
                                                        startCommand};
  Best cold, warm, peerCold, peerColdCompressed, peerWarm;
  bool failed = false;

  road.run([&](rt::Scope scope, std::shared_ptr<GatedConnection> connection) -> rt::Task<void> {
    auto service = serviceFor(scope, "https://127.0.0.1:1/unused", "");
    OmbrixDeploymentSettings settings{endpoint::RandomPort{"127.0.0.1"}};
    settings.localSnapshotPath = road.tree();
    for (int round = 0; round < rounds && !failed; ++round) {
      for (const bool emptyCache : {true, false}) {
        if (emptyCache) fs::remove_all(road.cache());
        const auto start = Clock::now();
        auto started = co_await startFollowed(service, scope, connection, "1.0-bench", settings);
        const auto end = co_await started.recorder->await([](const OmbrixDeploymentStatus& s) {
          return std::holds_alternative<st::SuccessfullyDeployedOmbrix>(s) || std::holds_alternative<st::FailedToDeployOmbrix>(s);
        });
        (emptyCache ? cold : warm).take(seconds(start));
        if (!std::holds_alternative<st::SuccessfullyDeployedOmbrix>(end)) {
          std::cerr << "deployment failed: " << statuses::toString(end) << "\n";
          failed = true;
          break;
        }
        const auto check = co_await started.recorder->awaitKind<st::SelfCheckCompleted>();
        co_await service.terminateSession(started.id);
        awaitProcessEnd(check.pid);
      }

      for (const bool compressed : {false, true}) {
        fs::remove(peerBinary);
        const auto start = Clock::now();
        std::vector<std::string> copy = {"scp", "-q", "-F", road.clientConfig().string(), "-P", port, OMBRIX_BINARY, user + "@127.0.0.1:" + peerBinary};
        if (compressed) copy.insert(copy.begin() + 1, "-C");
        const auto copied = runCommand(copy);
        const int pid = copied.exitCode == 0 ? sshUntilAgentListens(compressed ? startPeerCompressed : startPeer) : -1;
        (compressed ? peerColdCompressed : peerCold).take(seconds(start));
        endAgent(pid);
        if (pid < 0) {
          std::cerr << "scp and ssh did not start the agent: " << copied.output << "\n";
          failed = true;
        }
      }
      const auto start = Clock::now();
      const int pid = sshUntilAgentListens(startPeer);
      peerWarm.take(seconds(start));
      endAgent(pid);
      if (pid < 0) {
        std::cerr << "the agent started by ssh printed no \"~OUTPUT: \" line\n";
        failed = true;
      }
    }
  });
  if (failed) return 1;
  std::printf("cold (upload): deploy %.3f s, scp + ssh setsid %.3f s, ratio %.2f\n", cold.value, peerCold.value, cold.value / peerCold.value);
  std::printf("cold (upload): deploy %.3f s, scp -C + ssh -C setsid %.3f s, ratio %.2f\n", cold.value, peerColdCompressed.value,
              cold.value / peerColdCompressed.value);
  std::printf("warm (cache):  deploy %.3f s, ssh setsid %.3f s, ratio %.2f\n", warm.value, peerWarm.value, warm.value / peerWarm.value);
  return 0;
}

}  // namespace
}  // namespace app::daemon::ombrix::testing

int main() { return app::daemon::ombrix::testing::run(); }
