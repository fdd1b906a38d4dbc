// Failure kinds of remote development's agent link: the prepare-environment records made from a failed
// deployment process, and the kind of a failed agent connection.

#include "daemon/remdev/agentlink/failure_mapping.h"

#include <gtest/gtest.h>

#include <memory>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace model = app::daemon::endpoints::remDev::shared::model;
namespace ssh_error = app::ssh::ssh_error;
namespace type = agent_failure_type;
using app::daemon::agent::client::AgentFailure;
using app::daemon::agent::client::DroppedByAgent;
using app::daemon::agent::client::FatalDeploymentFailure;
using app::daemon::agent::deploy::DeployExceptions;
using Failures = std::vector<PrepareEnvironmentFailure>;

// The parameters follow the field order of ProcessFailed. The defaults mean no output and no
// script error, so a table row names only what its case depends on.
ProcessFailed failed(std::vector<app::ssh::SshError> errors, std::optional<int32_t> exitCode, std::vector<std::string> output = {},
                     std::optional<std::string> scriptError = std::nullopt) {
  return ProcessFailed{std::move(errors), exitCode, std::move(output), std::move(scriptError)};
}

// Shared by the tables below, which build the expected record from the same two paths, so input
// and expectation cannot drift apart.
const ssh_error::SshAgentConflict kConflict{"/run/agent.sock", "/tmp/ssh-auth.sock"};
// The mapper has to pull three values out of this sentence: the path /home/dev, the required 500
// and the free 12. The disk rows pass it as the script error, not as an output line.
const std::string kDiskLine = "Free disk space under '/home/dev' is less than 500 MB. Only 12 MB is free";

// The rows pin an order of precedence. With no error reported, exit code 0 ends the search at
// once, then come the unresolved host line, the disk space message, any other exit code, and last
// the unclassified record. A lone agent conflict does not count as a cause: with exit 255 it
// yields the exit code record, and it becomes a record of its own only beside another error.
TEST(AgentDeployFailureMapping, ProcessOutcomesTable) {
  struct Case {
    const char* name;
    ProcessFailed input;
    // Compared as a whole vector, so order and duplicates matter: two authentication errors must
    // give two records.
    Failures expected;
  };
  // An authentication error becomes bad credentials only when an output line shows that a secret
  // was rejected. "Permission denied, please try again." does so, and so does the bad passphrase
  // line, but "Permission Denied" with a capital D does not, because the match is case-sensitive.
  // The host pattern is greedy: "a: b: c" splits at the last separator into host "a: b" and reason
  // "c".
  const std::vector<Case> cases = {
      {"lone conflict, exit 0", failed({kConflict}, 0), {model::PrepareEnvironmentUnclassified{}}},
      {"lone conflict, exit 255", failed({kConflict}, 255), {model::PrepareEnvironmentNonZeroExitCode{255}}},
      {"conflict beside rejected password",
       failed({kConflict, ssh_error::AuthenticationError{}}, 255, {"dev@box: Permission denied, please try again."}),
       {model::PrepareEnvironmentSshAgentConflict{kConflict.identityAgentPath, kConflict.sshAuthSock}, model::PrepareEnvironmentBadCredentials{}}},
      {"rejected text in other letter case",
       failed({ssh_error::AuthenticationError{}}, 255, {"Permission Denied, please try again"}),
       {model::PrepareEnvironmentAuthenticationError{}}},
      {"duplicates kept, passphrase",
       failed({ssh_error::AuthenticationError{}, ssh_error::AuthenticationError{}}, std::nullopt, {"x", "bad passphrase given, try again"}),
       {model::PrepareEnvironmentBadCredentials{}, model::PrepareEnvironmentBadCredentials{}}},
      {"unresolved host line",
       failed({}, std::nullopt, {"debug1: x", "ssh: Could not resolve hostname box.lan: Name or service not known"}),
       {model::PrepareEnvironmentUnresolvedHostname{"box.lan", "Name or service not known"}}},
      {"greedy host up to the last separator",
       failed({}, std::nullopt, {"ssh: Could not resolve hostname a: b: c"}), {model::PrepareEnvironmentUnresolvedHostname{"a: b", "c"}}},
      {"text before the fixed part matches nothing",
       failed({}, std::nullopt, {"x ssh: Could not resolve hostname a: b"}), {model::PrepareEnvironmentUnclassified{}}},
      {"first of two matching lines",
       failed({}, std::nullopt, {"ssh: Could not resolve hostname one: r1", "ssh: Could not resolve hostname two: r2"}),
       {model::PrepareEnvironmentUnresolvedHostname{"one", "r1"}}},
      {"exit 0 tested before the host line",
       failed({}, 0, {"ssh: Could not resolve hostname box: nope"}), {model::PrepareEnvironmentUnclassified{}}},
      {"host line beats disk space",
       failed({}, 82, {"ssh: Could not resolve hostname box: nope"}, kDiskLine),
       {model::PrepareEnvironmentUnresolvedHostname{"box", "nope"}}},
      {"disk space beats exit code", failed({}, 82, {}, kDiskLine), {model::PrepareEnvironmentInsufficientDiskSpace{"/home/dev", 500, 12}}},
      {"exit code", failed({}, 3), {model::PrepareEnvironmentNonZeroExitCode{3}}},
      {"nothing recognised", failed({}, std::nullopt), {model::PrepareEnvironmentUnclassified{}}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(AgentDeployFailureMapperFuncs::toApiFailures(c.input), c.expected) << c.name;
}

// Converts single errors directly, without the exit code and output rules of the table above. That
// is why the conflict gets its own record here although it stands alone.
TEST(AgentDeployFailureMapping, EverySshErrorKindHasItsRecord) {
  // AuthenticationError is left out because its record depends on the flag; it is checked
  // separately after the loop.
  const std::vector<std::pair<app::ssh::SshError, PrepareEnvironmentFailure>> table = {
      {ssh_error::ConnectionRefused{}, model::PrepareEnvironmentConnectionRefused{}},
      {ssh_error::ConnectionTimeout{}, model::PrepareEnvironmentConnectionTimeout{}},
      {ssh_error::ForwardingProhibited{}, model::PrepareEnvironmentForwardingProhibited{}},
      {ssh_error::HostUnreachable{}, model::PrepareEnvironmentHostUnreachable{}},
      {ssh_error::NoRouteToHost{}, model::PrepareEnvironmentNoRouteToHost{}},
      {ssh_error::HostKeyVerificationFailed{"box"}, model::PrepareEnvironmentHostKeyVerificationFailed{"box"}},
      {ssh_error::InaccessibleFile{"key", "/k", "Operation not permitted"},
       model::PrepareEnvironmentInaccessibleFile{"key", "/k", "Operation not permitted"}},
      {kConflict, model::PrepareEnvironmentSshAgentConflict{kConflict.identityAgentPath, kConflict.sshAuthSock}},
      {ssh_error::TooWidePermissions{"/k"}, model::PrepareEnvironmentTooWidePermissions{"/k"}},
      {ssh_error::ProxyCommandFailed{"nc %h", {"l1", "l2"}}, model::PrepareEnvironmentProxyCommandFailed{"nc %h", {"l1", "l2"}}},
      {ssh_error::KeyPermissionDenied{"/k"}, model::PrepareEnvironmentKeyPermissionDenied{"/k"}},
      {ssh_error::UnresolvedHostname{"h", "r"}, model::PrepareEnvironmentUnresolvedHostname{"h", "r"}},
  };
  for (const auto& [error, expected] : table) {
    // Both flag values must give the same record, which proves that the bad credentials flag
    // touches no kind in this table.
    for (const bool bad : {false, true}) EXPECT_EQ(AgentDeployFailureMapperFuncs::toApiFailure(error, bad), expected) << app::ssh::toString(error);
  }
  // The one kind where the flag decides: true means the secret was rejected, false leaves the
  // general authentication record.
  EXPECT_EQ(AgentDeployFailureMapperFuncs::toApiFailure(ssh_error::AuthenticationError{}, true),
            PrepareEnvironmentFailure(model::PrepareEnvironmentBadCredentials{}));
  EXPECT_EQ(AgentDeployFailureMapperFuncs::toApiFailure(ssh_error::AuthenticationError{}, false),
            PrepareEnvironmentFailure(model::PrepareEnvironmentAuthenticationError{}));
}

// A null cause is allowed and stands for a failure with nothing known behind it, as the last row
// of GetTypeTable uses it.
std::exception_ptr fatalCausedBy(std::exception_ptr cause) {
  return std::make_exception_ptr(FatalDeploymentFailure(std::nullopt, std::move(cause)));
}

// Rethrowing is the way to get a typed object back out of an exception_ptr. The pointer must not
// be null and must hold a FatalDeploymentFailure; another exception type would leave this function
// uncaught.
AgentFailure agentFailure(std::exception_ptr fatal) {
  try {
    std::rethrow_exception(fatal);
  } catch (const FatalDeploymentFailure& f) {
    // Copies the exception into shared ownership, since the reference is only good while the
    // exception object lives.
    return AgentFailure(std::make_shared<const FatalDeploymentFailure>(f));
  }
}

// Builds the nesting that getType has to unwrap: the outcome inside a
// DeployExceptions::ProcessFailed, that as the cause of a FatalDeploymentFailure, and that inside
// the AgentFailure.
AgentFailure processFailure(ProcessFailed outcome) {
  return agentFailure(fatalCausedBy(std::make_exception_ptr(DeployExceptions::ProcessFailed(std::move(outcome)))));
}

TEST(AgentFailureTypes, GetTypeTable) {
  // Two different keys, placed before and after the authentication error in the rows, so that
  // picking the last one instead of the first would show.
  const ssh_error::KeyPermissionDenied keyA{"/keys/a"};
  const ssh_error::KeyPermissionDenied keyB{"/keys/b"};
  const app::daemon::openssh::SshExecutableProblem problem = app::daemon::openssh::executable_problem::FailureExitCode{4};
  struct Case {
    const char* name;
    AgentFailure failure;
    AgentFailureType expected;
  };
  // A denied key counts only together with an authentication error: keyA, the error and keyB at
  // exit 255 give /keys/a, while keyA alone gives Unknown. The same three errors at exit 0 also
  // give Unknown. An authentication error without a key is enough for AuthenticationFailure, even
  // with no exit code, and a missing route is found although a denied key stands before it.
  const std::vector<Case> cases = {
      {"dropped, whatever the causes", AgentFailure(DroppedByAgent{}), type::AgentDroppedConnection{}},
      {"first denied key", processFailure(failed({keyA, ssh_error::AuthenticationError{}, keyB}, 255)), type::SshKeyPermissionDenied{"/keys/a"}},
      {"exit 0 is no authentication problem", processFailure(failed({keyA, ssh_error::AuthenticationError{}, keyB}, 0)), type::Unknown{}},
      {"authentication", processFailure(failed({ssh_error::AuthenticationError{}}, std::nullopt)), type::AuthenticationFailure{}},
      {"denied key without authentication error", processFailure(failed({keyA}, 255)), type::Unknown{}},
      {"no route", processFailure(failed({keyA, ssh_error::NoRouteToHost{}}, 255)), type::NoRouteToHost{}},
      {"executable",
       agentFailure(fatalCausedBy(std::make_exception_ptr(app::daemon::openssh::SshExecutableException("/usr/bin/ssh", problem)))),
       type::SshExecutableError{"/usr/bin/ssh", problem}},
      {"nothing known", agentFailure(fatalCausedBy(nullptr)), type::Unknown{}},
  };
  for (const auto& c : cases) EXPECT_EQ(UtilFuncs::getType(c.failure), c.expected) << c.name;
  // A kind with fields prints them as name=value in parentheses; one without fields prints its
  // bare name.
  EXPECT_EQ(toString(AgentFailureType(type::SshKeyPermissionDenied{"/k"})), "SshKeyPermissionDenied(keyPath=/k)");
  EXPECT_EQ(toString(AgentFailureType(type::AuthenticationFailure{})), "AuthenticationFailure");
}

// The chain is three deep: a plain Error, the FatalDeploymentFailure, then the ProcessFailed. The
// search must pass the first two to return the outcome unchanged.
TEST(AgentFailureTypes, CauseSearchFollowsTheChainOnly) {
  const auto outcome = failed({ssh_error::ConnectionRefused{}}, 255);
  auto chain = std::make_exception_ptr(
      quill::util::Error("outer", fatalCausedBy(std::make_exception_ptr(DeployExceptions::ProcessFailed(outcome)))));
  EXPECT_EQ(UtilFuncs::findDeployAgentFailure(chain), outcome);
  // An error without a cause ends the search with no result rather than an exception.
  EXPECT_EQ(UtilFuncs::findDeployAgentFailure(std::make_exception_ptr(quill::util::Error("alone"))), std::nullopt);
  // The same chain holds no SshExecutableException, so each search must look for its own type and
  // not settle for another deployment failure.
  EXPECT_FALSE(UtilFuncs::findSshExecutableException(chain).has_value());
  EXPECT_EQ(toString(AgentDeploymentStage::Checking), "Checking");
  // Pins the numeric value, so adding or reordering stages ahead of Failed shows up here.
  EXPECT_EQ(static_cast<int>(AgentDeploymentStage::Failed), 4);
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
