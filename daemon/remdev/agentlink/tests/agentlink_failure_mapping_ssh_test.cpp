// The prepare-environment records made from the output of a real `ssh -vv` run that failed: a POSIX
// shell runs the system's OpenSSH client.

#include "daemon/openssh/impl/event_parser.h"
#include "daemon/remdev/agentlink/failure_mapping.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace model = app::daemon::endpoints::remDev::shared::model;

ProcessFailed sshFailure(std::vector<app::ssh::SshError> errors, std::optional<int32_t> exitCode, std::vector<std::string> output) {
  return ProcessFailed{std::move(errors), exitCode, std::move(output), std::nullopt};
}

// The standard error of a real `ssh -vv` run, split into lines.
std::vector<std::string> sshVerboseOutput(const std::string& arguments) {
  const std::string command = "ssh -vv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null " +
                              arguments + " true 2>&1 >/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::string> lines;
  std::array<char, 4096> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) {
    std::string line(buffer.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<app::ssh::SshError> sshErrorsOf(const std::vector<std::string>& lines) {
  app::daemon::openssh::impl::SshEventParserState parser;
  std::vector<app::ssh::SshError> errors;
  auto collect = [&](const std::vector<app::daemon::openssh::SshEvent>& events) {
    for (const auto& event : events) {
      if (const auto* e = std::get_if<app::daemon::openssh::ssh_event::SshErrorEvent>(&event)) errors.push_back(e->error);
    }
  };
  for (const auto& line : lines) collect(parser.feed(line));
  collect(parser.finish());
  return errors;
}

// A loopback port that nobody listens on: bound, never listened on, so connecting is refused.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(AgentDeployFailureMapping, RealSshOutputOfARefusedConnection) {
  ClosedPort closed;
  const auto lines = sshVerboseOutput("-p " + std::to_string(closed.port()) + " 127.0.0.1");
  const auto records = AgentDeployFailureMapperFuncs::toApiFailures(sshFailure(sshErrorsOf(lines), 255, lines));
  // One record per error the client reported, every one of them the refusal.
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) EXPECT_TRUE(std::holds_alternative<model::PrepareEnvironmentConnectionRefused>(record)) << quill::records::ValueText(record);
}

TEST(AgentDeployFailureMapping, RealSshOutputOfAnUnresolvableHost) {
  // A name with a character that no resolver accepts fails at once, without asking the network.
  const auto lines = sshVerboseOutput("'bad_host%name.invalid'");
  const auto records = AgentDeployFailureMapperFuncs::toApiFailures(sshFailure({}, 255, lines));
  ASSERT_EQ(records.size(), 1u);
  const auto* unresolved = std::get_if<model::PrepareEnvironmentUnresolvedHostname>(&records.front());
  ASSERT_NE(unresolved, nullptr) << quill::records::ValueText(records.front());
  EXPECT_EQ(unresolved->hostname, "bad_host%name.invalid");
  EXPECT_FALSE(unresolved->reason.empty());
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
