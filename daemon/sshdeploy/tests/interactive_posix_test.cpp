// Interactive mode into a POSIX login shell on a terminal of the loopback sshd: the typed start runs the
// bootstrap, and the long encoded lines of the script arrive only once the terminal is in raw mode.

#include "applib/logger/recording_logger.h"
#include "daemon/sshdeploy/deploy_commands.h"
#include "daemon/sshdeploy/tests/deploy_fixture.h"

#include <gtest/gtest.h>

namespace app::daemon::ssh::deploy::testing {
namespace {

class Scripts final : public DeployScriptSet {
 public:
  std::string getDeployShellScriptContent() const override { return "echo \"~VALUE: ${#V} $V\""; }
  std::string getDeployPowershellScriptContent() const override { return ""; }
  std::string getPosixBootstrapScriptOneliner() const override { return ResourceDeployScripts("agent").getPosixBootstrapScriptOneliner(); }
  std::string getPowershellBootstrapScriptOneliner() const override { return ""; }
};

TEST(InteractivePosix, LongScriptLinesSurviveTheTerminal) {
  LoopbackSshd sshd;
  const std::string value(3000, 'v');  // encoded lines far beyond a terminal's 4,096-byte line limit
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    const std::vector<std::string> shell;
    auto process = co_await connection->executeCommand(shell, false, false, true);
    auto logger = std::make_shared<app::logger::RecordingLogger>();
    DeployVariables variables;
    variables.emplace_back("V", value + " end");
    co_await DeployCommandsUtil::deployInInteractiveMode(false, false, process, variables, std::make_shared<Scripts>(), logger);
    const std::string line = co_await process->getOutput().First([](const std::string& l) { return l.find("~VALUE: ") != std::string::npos; });
    EXPECT_NE(line.find("~VALUE: 3004 " + value + " end"), std::string::npos) << line.substr(0, 200);
    process->close(true);
  });
}

}  // namespace
}  // namespace app::daemon::ssh::deploy::testing
