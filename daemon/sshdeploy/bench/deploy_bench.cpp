// Whole-program timings against the loopback sshd: uploadFile of 256 MiB against scp with the same
// options, and deployEverything of a script that answers at once against `ssh host sh -s` fed the same
// script. Prints the times and their ratios; VELMORA_BENCH_ROUNDS sets the rounds (default 3, best kept).

#include "daemon/sshdeploy/deploy_session.h"
#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/sshdeploy/tests/deploy_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace app::daemon::ssh::deploy::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never goes backwards, so a change of the system time cannot distort a
// measurement.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Scripts final : public DeployScriptSet {
 public:
  // The prefix must match the one that tryParseResult looks for, as this line is what yields the
  // session's result.
  std::string getDeployShellScriptContent() const override { return "echo \"~RESULT: {}\""; }
  std::string getDeployPowershellScriptContent() const override { return ""; }
  // The bootstrap comes from the resource scripts, so its cost is part of the deploy timing.
  std::string getPosixBootstrapScriptOneliner() const override { return ResourceDeployScripts("agent").getPosixBootstrapScriptOneliner(); }
  std::string getPowershellBootstrapScriptOneliner() const override { return ""; }
};

class Callbacks final : public SshDeployOutputCallbacks<std::string>, public SshDeployDownloadRequestHandler, public SshDeployLoggingCallbacks {
 public:
  std::optional<std::string> tryParseResult(const std::string& line) override {
    // Searching back from position 0 tests the start of the line only: "~RESULT: {}" is returned
    // whole, prefix included, while "x ~RESULT: {}" gives none.
    return line.rfind("~RESULT: ", 0) == 0 ? std::optional<std::string>(line) : std::nullopt;
  }
  Task<void> handleCustomStdoutLine(std::string) override { co_return; }
  Task<void> handleDownloadRequest(std::string, std::string, std::shared_ptr<SshConnection>, std::shared_ptr<SshProcess>, bool) override {
    co_return;
  }
  std::string getLogMessagePrefix(const std::string&, const std::string&) override { return ""; }
};

// Drops every message to keep log output out of the timings. The using-declaration keeps the base
// overloads visible, which the override would otherwise hide.
class Silent final : public app::logger::Logger {
 public:
  using Logger::log;
  void log(const app::logger::LogMessage&) override {}
};

int run() {
  // "5" gives five rounds; text without a leading number gives 0, which skips the loop and leaves
  // the starting values in the printout.
  const int rounds = std::getenv("VELMORA_BENCH_ROUNDS") ? std::atoi(std::getenv("VELMORA_BENCH_ROUNDS")) : 3;
  auto silence = app::logger::Companion::instance()->setGlobalDelegate(std::make_shared<Silent>());
  LoopbackSshd sshd;
  TempDirectory dir("vbench");
  const auto config = sshd.writeClientConfig("bench", {sshd.knownHostsLine()}, {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  const auto source = dir.path() / "source";
  // 268435456 is 256 * 1024 * 1024. Random bytes hardly compress, so the -C option of scp cannot
  // shorten the transfer.
  runCommand({"sh", "-c", "head -c 268435456 /dev/urandom > '" + source.string() + "'"});
  const std::string target = (dir.path() / "target").string();
  const std::string port = std::to_string(sshd.port());
  const std::string user = LoopbackSshd::currentUser();

  // Starting values far above a real duration, so the first round replaces them.
  double bestUpload = 1e9, bestScp = 1e9, bestDeploy = 1e9, bestPlain = 1e9;
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      rt::StateVar<float> progress(0.0f);
      co_await FileTransferFuncs::uploadFile(source, target, progress, connection, false, nullptr);
      bestUpload = std::min(bestUpload, seconds(start));

      start = Clock::now();
      // The ".scp" suffix keeps this copy apart from the uploaded target. Later rounds overwrite
      // both files.
      runCommand({"scp", "-q", "-C", "-F", config.string(), "-P", port, source.string(), user + "@127.0.0.1:" + target + ".scp"});
      bestScp = std::min(bestScp, seconds(start));

      start = Clock::now();
      auto callbacks = std::make_shared<Callbacks>();
      auto scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
      // One object serves as output callbacks, download handler and logging callbacks, hence the
      // three equal arguments. Creating it and the scope counts towards the deploy time.
      SshDeploySession<std::string> session(DeploymentTarget::NotWindows, connection, scope, {}, "bench", std::make_shared<Silent>(),
                                            std::make_shared<Scripts>(), callbacks, callbacks, callbacks);
      auto result = co_await session.deployEverything();
      // Taken before the process is closed and the scope cancelled, so teardown is not measured.
      // Only a Connected result carries a process to close.
      bestDeploy = std::min(bestDeploy, seconds(start));
      if (auto* connected = std::get_if<deployment_result::Connected<std::string>>(&result)) connected->process->close(true);
      scope.job()->Cancel();

      start = Clock::now();
      // The script goes in through standard input, with a line feed added to end its last line.
      // The port option is -p here but -P for scp.
      runCommand({"ssh", "-C", "-F", config.string(), "-p", port, user + "@127.0.0.1", "sh", "-s"}, {}, Scripts().getDeployShellScriptContent() + "\n");
      bestPlain = std::min(bestPlain, seconds(start));
    }
  });
  // A ratio above 1 means the measured code is slower than the plain tool: 3.0 s against 2.0 s
  // prints 1.50.
  std::printf("uploadFile 256 MiB: %.3f s, scp: %.3f s, ratio %.2f\n", bestUpload, bestScp, bestUpload / bestScp);
  std::printf("deployEverything: %.3f s, ssh sh -s: %.3f s, ratio %.2f\n", bestDeploy, bestPlain, bestDeploy / bestPlain);
  return 0;
}

}  // namespace
}  // namespace app::daemon::ssh::deploy::testing

int main() { return app::daemon::ssh::deploy::testing::run(); }
