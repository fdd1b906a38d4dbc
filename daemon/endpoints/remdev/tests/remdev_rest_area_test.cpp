// The /remDev area's translations, checked as the JSON a client reads or the request a session stores:
// what each start stores, the light mode's stored text, the start targets and start results, the
// command results, the agent's host OS, the failures a prepared environment answers (the deployment's
// first, then the OpenSSH client's, then "unclassified"), and the connection opener's refusals.

#include "daemon/endpoints/remdev/remdev_apis.h"
#include "daemon/endpoints/remdev/rest_area_server.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/remdev/agentlink/failure_mapping.h"
#include "daemon/toolagent/deploy/deployer.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace sr = session::start_result;
namespace cr = deploy::command_result;
using ApiFuncs = DaemonRemDevApiServerImplFuncs;
using nlohmann::json;

// Encodes with the API's own JSON settings and parses the text again, so tests compare values and
// the order of keys does not matter.
template <class T>
json wire(const T& value) {
  return json::parse(runtime::shared::JsonFuncs::apiJson().encode(value));
}
// Starts from JSON as a client would send it, so fields left out of a request pass through the
// real decoder and its defaults before the translation is tested.
template <class T>
T decoded(const json& value) {
  return runtime::shared::JsonFuncs::apiJson().decode<T>(value.dump());
}

// Gives the exception's text, or an empty string when the call returns normally, so a call that
// wrongly succeeds fails the comparison with the expected message.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Covers the three kinds of start: by build number, from an archive and with an installed backend.
// Each fills its own fields of the same stored request and leaves the others unset.
TEST(RemDevRestArea, EachStartStoresItsOwnFieldsAndTheLightModeAsText) {
  const json ssh = {{"type", "ssh"}, {"connectionHandle", "h"}};
  // Sends just the required fields. The missing force flag is stored as false and the missing
  // light mode as "ForceSkip", and the target is not part of the stored request at all.
  const auto plain = ApiFuncs::toDeploymentRequest(
      decoded<model::StartDeploymentRequest>({{"toolId", "IU"}, {"buildNumber", "263.1"}, {"target", ssh}}));
  // Compares the whole object, so a field added to the stored request makes this fail until its
  // default is written down here.
  EXPECT_EQ(wire(plain), json({{"toolId", "IU"},
                               {"buildNumber", "263.1"},
                               {"frontendEelRoot", nullptr},
                               {"larkLightMode", "ForceSkip"},
                               {"forceRequestedBuild", false},
                               {"backendArchivePath", nullptr},
                               {"installedChannelId", nullptr}}));
  // The same start with its optional fields given; each must arrive as sent and not be replaced by
  // the default checked above.
  const auto forced =
      ApiFuncs::toDeploymentRequest(decoded<model::StartDeploymentRequest>({{"toolId", "IU"},
                                                                            {"buildNumber", "263.1"},
                                                                            {"target", ssh},
                                                                            {"forceRequestedBuild", true},
                                                                            {"larkLightMode", "Undecided"},
                                                                            {"frontendEelRoot", "/eel"}}));
  EXPECT_TRUE(forced.forceRequestedBuild);
  EXPECT_EQ(forced.larkLightMode, "Undecided");
  EXPECT_EQ(forced.frontendEelRoot, "/eel");

  const auto archive = ApiFuncs::toDeploymentRequest(
      decoded<model::StartDeploymentFromArchiveRequest>({{"toolId", "IU"},
                                                         {"target", ssh},
                                                         {"backendArchivePath", "/tmp/b.tar.gz"},
                                                         {"larkLightMode", "ForceLaunch"}}));
  // An archive start has no build number to ask for, so none is stored and the force flag stays
  // false.
  EXPECT_EQ(archive.buildNumber, std::nullopt);
  EXPECT_EQ(archive.backendArchivePath, "/tmp/b.tar.gz");
  EXPECT_FALSE(archive.forceRequestedBuild);
  EXPECT_EQ(archive.larkLightMode, "ForceLaunch");
  EXPECT_EQ(archive.installedChannelId, std::nullopt);

  const auto installed = ApiFuncs::toDeploymentRequest(
      decoded<model::StartDeploymentWithInstalledBackendRequest>({{"toolId", "IU"},
                                                                  {"buildNumber", "263.2"},
                                                                  {"target", ssh},
                                                                  {"installedChannelId", "ch-1"},
                                                                  {"larkLightMode", "Brighter"}}));
  // Keeps the channel id along with the build number, but has no archive path, and the build is
  // not forced.
  EXPECT_EQ(installed.installedChannelId, "ch-1");
  EXPECT_EQ(installed.buildNumber, "263.2");
  EXPECT_EQ(installed.backendArchivePath, std::nullopt);
  EXPECT_FALSE(installed.forceRequestedBuild);
  EXPECT_EQ(installed.larkLightMode, "ForceSkip");  // a mode this build does not know

  // No mode and a mode the decoder did not recognise are both stored as "ForceSkip"; the three
  // known modes keep their own names. "Brighter" above takes the unknown route through the
  // decoder.
  const std::vector<std::pair<std::optional<model::LarkLightMode>, std::string>> modes = {
      {std::nullopt, "ForceSkip"},
      {model::LarkLightMode::ForceLaunch, "ForceLaunch"},
      {model::LarkLightMode::ForceSkip, "ForceSkip"},
      {model::LarkLightMode::Undecided, "Undecided"},
      {model::LarkLightMode::unknown_default_open_api, "ForceSkip"},
  };
  for (const auto& [mode, stored] : modes) EXPECT_EQ(ApiFuncs::toStoredMode(mode), stored);
}

TEST(RemDevRestArea, TargetsAndStartResultsBecomeTheirAnswers) {
  // The handle and the project path move over by position, so the comparison would also catch the
  // two being swapped.
  const auto ssh = ApiFuncs::toStartTarget(
      decoded<model::DeploymentTarget>({{"type", "ssh"}, {"connectionHandle", "h"}, {"projectPath", "/p"}}));
  ASSERT_TRUE(ssh.has_value());
  EXPECT_EQ(*ssh, deploy::StartTarget(deploy::start_target::Ssh{"h", "/p"}));
  // The timeout and the custom executable come along with the workspace id; 5000 in the request is
  // 5000 in the target, with no change of unit.
  const auto workspace =
      ApiFuncs::toStartTarget(decoded<model::DeploymentTarget>({{"type", "workspace"},
                                                                {"workspaceId", "w"},
                                                                {"connectionTimeoutMillis", 5000},
                                                                {"customSshExecutable", "/bin/ssh"}}));
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(*workspace, deploy::StartTarget(deploy::start_target::Workspace{"w", 5000, "/bin/ssh"}));
  // An unsupported target type gives no target even though a connection handle is present: the
  // type decides, not the fields that happen to be there.
  EXPECT_EQ(ApiFuncs::toStartTarget(
                decoded<model::DeploymentTarget>({{"type", "docker"}, {"connectionHandle", "h"}})),
            std::nullopt);

  app::daemon::openssh::ConnectionInfo info;
  info.host = "example.org";
  info.userName = "me";
  info.port = 2222;
  // A successful start answers with the deployment id, the handle and the host's details, marked
  // by "type" at the top level.
  EXPECT_EQ(
      wire(ApiFuncs::toApi(session::StartResult(sr::Started{"0123456789abcdef0123456789abcdef", "h", info}))),
      json({{"deploymentId", "0123456789abcdef0123456789abcdef"},
            {"connectionHandle", "h"},
            {"environment", {{"hostName", "example.org"}, {"userName", "me"}, {"port", 2222}}},
            {"type", "success"}}));
  // Clears the optional fields to show that they are sent as explicit nulls and not left out of
  // the answer.
  info.userName.reset();
  info.port.reset();
  EXPECT_EQ(wire(ApiFuncs::toApi(session::StartResult(sr::Started{"id", "h", info})))["environment"],
            json({{"hostName", "example.org"}, {"userName", nullptr}, {"port", nullptr}}));
  // Failures put their code one level down, under "failure". A missing connection repeats the
  // handle that was asked for, while a missing workspace carries nothing but its code.
  EXPECT_EQ(wire(ApiFuncs::toApi(session::StartResult(sr::ConnectionNotFound{"gone"}))),
            json({{"failure", {{"connectionHandle", "gone"}, {"code", "connection_not_found"}}},
                  {"type", "error"}}));
  EXPECT_EQ(wire(ApiFuncs::toApi(session::StartResult(sr::WorkspaceNotFound{}))),
            json({{"failure", {{"code", "workspace_not_found"}}}, {"type", "error"}}));

  // Command results are flat, unlike start results: the type says it all, and a rejection adds its
  // reason.
  EXPECT_EQ(wire(ApiFuncs::toApi(deploy::CommandResult(cr::Accepted{}))), json({{"type", "accepted"}}));
  EXPECT_EQ(wire(ApiFuncs::toApi(deploy::CommandResult(cr::NotFound{}))), json({{"type", "not_found"}}));
  EXPECT_EQ(wire(ApiFuncs::toApi(
                deploy::CommandResult(cr::Rejected{"The session has no stored deployment request"}))),
            json({{"reason", "The session has no stored deployment request"}, {"type", "rejected"}}));
}

TEST(RemDevRestArea, TheAgentsHostOsAndThePreparedEnvironmentsFailures) {
  namespace agentOs = app::daemon::toolagent::records;
  EXPECT_EQ(ApiFuncs::toApi(agentOs::HostOs::Linux), model::HostOs::Linux);
  EXPECT_EQ(ApiFuncs::toApi(agentOs::HostOs::Mac), model::HostOs::Mac);
  EXPECT_EQ(ApiFuncs::toApi(agentOs::HostOs::Windows), model::HostOs::Windows);
  // An OS value the decoder did not recognise is refused with an exception instead of being mapped
  // to some default. The last row of the table below shows what a client reads for this same text.
  EXPECT_EQ(messageOf([] { ApiFuncs::toApi(agentOs::HostOs::unknown_default_open_api); }),
            "The agent reports an unknown host OS");

  namespace problem = app::daemon::openssh::executable_problem;
  // Wraps the OpenSSH exception in another one, so the translation has to look through the chain
  // of causes and not just at the outermost exception.
  const auto executable = [](app::daemon::openssh::SshExecutableProblem p) {
    return std::make_exception_ptr(quill::util::IllegalStateException(
        "wrapped", std::make_exception_ptr(app::daemon::openssh::SshExecutableException("/opt/ssh", std::move(p)))));
  };
  struct Case {
    std::exception_ptr failure;
    json answer;
  };
  // Each answer is a list holding one failure. The SSH rows share the path and the code and differ
  // in "problem", where exit code 255 and the message "odd" must survive; an exception with no
  // known cause becomes "unclassified".
  const std::vector<Case> table = {
      {executable(problem::FileNotFound{}), {{{"path", "/opt/ssh"}, {"problem", {{"type", "fileNotFound"}}}, {"code", "ssh_executable_error"}}}},
      {executable(problem::FailureExitCode{255}),
       {{{"path", "/opt/ssh"}, {"problem", {{"exitCode", 255}, {"type", "failureExitCode"}}}, {"code", "ssh_executable_error"}}}},
      {executable(problem::UnexpectedOutput{}),
       {{{"path", "/opt/ssh"}, {"problem", {{"type", "unexpectedOutput"}}}, {"code", "ssh_executable_error"}}}},
      {executable(problem::Generic{"odd"}),
       {{{"path", "/opt/ssh"}, {"problem", {{"message", "odd"}, {"type", "generic"}}}, {"code", "ssh_executable_error"}}}},
      {std::make_exception_ptr(quill::util::IllegalStateException("The agent reports an unknown host OS")), {{{"code", "unclassified"}}}},
  };
  for (const auto& c : table) EXPECT_EQ(wire(ApiFuncs::prepareFailures(c.failure)), c.answer);
  // Without an OpenSSH exception in the chain there is no result at all, which keeps "not an SSH
  // problem" distinct from a generic SSH problem.
  EXPECT_EQ(
      ApiFuncs::sshExecutableError(std::make_exception_ptr(quill::util::IllegalStateException("plain"))),
      std::nullopt);

  // A failed deployment process anywhere in the chain answers the deployment's own failures.
  app::daemon::agent::deploy::deploy_result::ProcessFailed process;
  process.exitCode = 7;
  const auto deployment = std::make_exception_ptr(app::daemon::agent::deploy::DeployExceptions::ProcessFailed(process));
  // The expectation comes from the mapper itself, so this checks that the wrapped failure is found
  // and handed over, not what the mapper makes of exit code 7.
  const auto expected = AgentDeployFailureMapperFuncs::toApiFailures(process);
  // Together with the last check this keeps the comparison meaningful: an empty or "unclassified"
  // expectation could match without the deployment failure having been recognised.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(wire(ApiFuncs::prepareFailures(
                std::make_exception_ptr(quill::util::IllegalStateException("outer", deployment)))),
            wire(expected));
  // Compared with the answer for unknown causes, which is what a translation that missed the
  // wrapped exception would give.
  EXPECT_NE(wire(expected), json({{{"code", "unclassified"}}}));
}

TEST(RemDevRestArea, TheConnectionOpenerRefusesAHandleWithoutBridgeOrSettings) {
  // Both registries start empty, so each refusal below depends on what the test has added up to
  // that point.
  auto connections = std::make_shared<ssh::SshConnectionRegistry>();
  auto prompts = std::make_shared<ssh::WebSocketPromptHandlerRegistry>();
  const auto opener = RemDevApis::connectionOpener(connections, prompts, nullptr);
  std::string failure;
  // Runs the opener to its end and keeps the text of its exception. The variable is overwritten on
  // each call, so a result must be checked before the next handle is tried.
  const auto open = [&](std::string handle) {
    failure = messageOf([&] {
      rt::RunBlocking([&]() -> rt::Task<void> { co_await opener(handle); });
    });
  };
  // This handle has neither a prompt handler nor a connection, and the message names the handler:
  // that lookup comes first.
  open("h-1");
  EXPECT_EQ(failure, "WebSocketPromptHandler not found for connection handle: h-1");
  // Creating the prompt handler gets "h-2" past the first check, so the next refusal must be about
  // the connection.
  prompts->getOrCreate("h-2");
  open("h-2");
  EXPECT_EQ(failure, "Connection not found: h-2");
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
