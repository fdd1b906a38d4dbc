// The loopback sshd that the SSH tests share: a remote command that its client left behind ends with
// the server, so that no test leaves processes running after it.

#include "daemon/openssh/testing/loopback_ssh.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace app::daemon::openssh::testing {
namespace {

// Whether the process runs (a zombie has ended).
bool processRuns(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(LoopbackSshd, ARemoteCommandLeftByItsClientEndsWithTheServer) {
  long long remote = 0;
  {
    LoopbackSshd sshd;
    const auto config = sshd.writeClientConfig("left", {sshd.knownHostsLine()},
                                               {"IdentityFile " + sshd.authorizedKey().privateKey.string(), "LogLevel ERROR"});
    // The client ends at once; the detached sleep stays on the server's side.
    const auto result = runCommand({"ssh", "-F", config.string(), "-p", std::to_string(sshd.port()), "127.0.0.1",
                                    "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    remote = std::stoll(result.output);
    ASSERT_TRUE(processRuns(remote));
  }
  EXPECT_FALSE(processRuns(remote)) << "the remote command outlived its server";
}

}  // namespace
}  // namespace app::daemon::openssh::testing
