// Target resolution in a real kernel: an SSH connection handle (unknown, known, two on one host), a
// stored workspace by either UUID form, a workspace whose environment has a session with a thin client,
// and connections registered for an environment.

#include "daemon/remdev/deploy/target_resolver.h"

#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/entities/domain/ssh_environments.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::deploy {
namespace {

namespace rt = quill::runtime;
namespace tr = target_resolution;
using app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity;
using app::daemon::applications::testing::InAppsKernel;
using app::environments::SshEnvironmentEntity;
using app::logger::Level;
using quill::kernel::ChangeFuncs;
using rt::Task;

// Wires a resolver to real registries and a scripted session lookup. The registries are declared
// before the resolver because its initialiser copies from them, and members are initialised in
// order of declaration.
struct ResolverFixture : ::testing::Test {
  app::entities::testing::CapturedLog log;
  std::shared_ptr<ssh::SshConnectionRegistry> connections = std::make_shared<ssh::SshConnectionRegistry>();
  std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> prompts = std::make_shared<ssh::WebSocketPromptHandlerRegistry>();
  std::optional<std::string> connectedSession;  // the handle of a session of the environment with a thin client
  // Environment ids the resolver passed to the lookup, in call order and in dashed form. An empty
  // list shows that the lookup was not consulted.
  std::vector<std::string> askedFor;
  // Captures the fixture and reads connectedSession on each call, so a test can change the answer
  // between two resolutions with the same resolver.
  DeploymentTargetResolver resolver{connections, prompts, [this](const app::ids::EnvironmentIdPtr& id) {
                                      askedFor.push_back(app::ids::Uuid(id->value).text());
                                      return connectedSession;
                                    }};
  RemDevDeploymentRequest request{"IU", std::string("243.1")};

  // User and port are the same for each connection, so connections to one host differ only in
  // their keys and timeout. The port is 2222, unlike the 22 used by workspaceOn, which shows where
  // a resolved port came from.
  std::string registerConnection(const std::string& host, std::vector<std::string> keys, std::optional<int64_t> timeout = std::nullopt) {
    app::daemon::openssh::ConnectionInfo info;
    info.host = host;
    info.userName = "ann";
    info.port = 2222;
    info.privateKeyPaths = std::move(keys);
    info.connectionTimeoutMillis = timeout;
    info.sshExecutablePath = "/opt/ssh";
    return connections->register_(info).connectionHandle;
  }
  // The host is taken by value so that it lives in the coroutine's frame. A reference could dangle
  // once the task is suspended.
  static Task<std::shared_ptr<const LarkspurWorkspaceEntity>> workspaceOn(std::string host) {
    // The environment is upserted first because the workspace refers to it, and both writes belong
    // to one change.
    auto make = [host](const tendrildb::ChangeScope& scope) {
      const auto environment = SshEnvironmentEntity::upsert(scope, "ann", host, 22, std::nullopt);
      return LarkspurWorkspaceEntity::upsert(scope, "/home/ann/project", "project", environment);
    };
    co_return co_await ChangeFuncs::change(make);
  }
};

TEST_F(ResolverFixture, AnUnknownHandleIsNotFoundWithOneWarningAndNothingWritten) {
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const start_target::Ssh target{"no-such-handle", "/p"};
    const TargetResolution result = co_await resolver.resolve(target, request);
    EXPECT_EQ(quill::records::ValueText(std::get<tr::ConnectionNotFound>(result)), "ConnectionNotFound(connectionHandle=no-such-handle)");
    // The failed lookup must not leave an environment behind: the handle is checked before
    // anything is written.
    EXPECT_TRUE(SshEnvironmentEntity::type().all().empty());
  });
  EXPECT_EQ(log.messages(Level::WARN), std::vector<std::string>{"Connection not found: no-such-handle"});
}

// Two connections to one user, host and port resolve to a single environment entity, yet each
// result keeps the handle and settings of its own connection.
TEST_F(ResolverFixture, SshTargetsShareTheirHostsEnvironmentAndCarryTheConnectionsSettings) {
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const std::string first = registerConnection("box", {"/k1"}, 5000);
    // Registered without a timeout, so its deployment must carry none. The 5000 of the first
    // connection must not leak through the shared environment.
    const std::string second = registerConnection("box", {"/k2"});
    const start_target::Ssh one{first, "/src"};
    const start_target::Ssh two{second, std::nullopt};
    const TargetResolution a = co_await resolver.resolve(one, request);
    const TargetResolution b = co_await resolver.resolve(two, request);
    const auto& resolvedA = std::get<tr::Resolved>(a);
    const auto& resolvedB = std::get<tr::Resolved>(b);
    EXPECT_EQ(resolvedA.environment->eid(), resolvedB.environment->eid());
    // The second resolution replaced the stored keys: the shared environment now holds just "/k2",
    // not both paths.
    EXPECT_EQ(std::dynamic_pointer_cast<const SshEnvironmentEntity>(resolvedB.environment)->privateKeyPaths(), std::vector<std::string>{"/k2"});
    EXPECT_EQ(resolvedA.connectionHandle, first);
    // An SSH target uses a connection that already exists, so the resolver supplies no prompt
    // handler, in contrast to the workspace test below.
    EXPECT_EQ(resolvedA.promptHandler, nullptr);
    EXPECT_EQ(resolvedA.deployment, (ResolvedDeployment{request, "/src", 5000, "/opt/ssh"}));
    EXPECT_EQ(resolvedB.deployment, (ResolvedDeployment{request, std::nullopt, std::nullopt, "/opt/ssh"}));
    // The session lookup plays no part for SSH targets, since the target itself names the
    // connection.
    EXPECT_TRUE(askedFor.empty());
  });
}

// No session is connected here, so each resolution has to build its connection from the stored
// environment and the target's own settings.
TEST_F(ResolverFixture, AWorkspaceResolvesByEitherUuidFormToANewConnectionWithAPromptHandler) {
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workspace = co_await workspaceOn("box");
    const std::string dashed = app::ids::Uuid(workspace->id()->value).text();
    std::string plain = dashed;
    // Turns the dashed text of 36 characters into the plain form of 32 hexadecimal digits. Both
    // must find the same workspace.
    std::erase(plain, '-');
    std::vector<std::string> handles;
    for (const auto& id : {dashed, plain}) {
      const start_target::Workspace target{id, 7000, "/opt/ssh2"};
      const TargetResolution result = co_await resolver.resolve(target, request);
      const auto& resolved = std::get<tr::Resolved>(result);
      EXPECT_EQ(resolved.environment->eid(), workspace->environment()->eid());
      EXPECT_EQ(resolved.deployment, (ResolvedDeployment{request, "/home/ann/project", 7000, "/opt/ssh2"}));
      EXPECT_NE(resolved.promptHandler, nullptr);
      // The handler is registered under the new handle, and the result carries that same object,
      // so a later lookup by handle reaches the handler the caller holds.
      EXPECT_EQ(resolved.promptHandler, prompts->get(resolved.connectionHandle));
      EXPECT_EQ(connections->get(resolved.connectionHandle).connectionInfo, resolved.connectionInfo);
      EXPECT_EQ(resolved.connectionInfo.host, "box");
      // The target's timeout and executable go into the new connection as well as into the
      // deployment, because no earlier connection exists to supply them.
      EXPECT_EQ(resolved.connectionInfo.connectionTimeoutMillis, 7000);
      EXPECT_EQ(resolved.connectionInfo.sshExecutablePath, "/opt/ssh2");
      handles.push_back(resolved.connectionHandle);
    }
    EXPECT_NE(handles[0], handles[1]) << "every start without a connected session registers a new handle";
    // The lookup is asked for the environment's id, not the workspace's, once per resolution.
    // Hence the same id appears twice.
    EXPECT_EQ(askedFor, (std::vector<std::string>{app::ids::Uuid(workspace->environment()->id()->value).text(),
                                                  app::ids::Uuid(workspace->environment()->id()->value).text()}));
  });
}

TEST_F(ResolverFixture, AWorkspaceWithAConnectedSessionReusesItsConnection) {
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workspace = co_await workspaceOn("box");
    // Registered without a timeout, which separates the two values checked below: the reused
    // connection keeps its own settings, while the deployment gets the 9000 of the new target.
    connectedSession = registerConnection("box", {});
    const start_target::Workspace target{app::ids::Uuid(workspace->id()->value).text(), 9000, std::nullopt};
    const TargetResolution result = co_await resolver.resolve(target, request);
    const auto& resolved = std::get<tr::Resolved>(result);
    EXPECT_EQ(resolved.connectionHandle, *connectedSession);
    EXPECT_EQ(resolved.connectionInfo, connections->get(*connectedSession).connectionInfo);
    EXPECT_EQ(resolved.deployment.connectionTimeoutMillis, 9000) << "the new target's own values";
    EXPECT_EQ(resolved.promptHandler, prompts->get(*connectedSession));

    // The lookup now names a session whose handle is not in the registry. This surfaces as an
    // exception, not as a ConnectionNotFound result, which is reserved for a handle given by an
    // SSH target.
    connectedSession = "gone-handle";
    std::string failure;
    try {
      co_await resolver.resolve(target, request);
    } catch (const quill::util::IllegalArgumentException& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "Connection not found: gone-handle");
  });
}

TEST_F(ResolverFixture, UnknownWorkspacesAreNotFoundWithTheGivenText) {
  InAppsKernel([&](rt::Scope) -> Task<void> {
    // The first text cannot be parsed as a UUID and the second is well formed but matches nothing
    // stored. Both must give the same result, so malformed input must not throw.
    for (const std::string id : {"not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"}) {
      const start_target::Workspace target{id, std::nullopt, std::nullopt};
      const TargetResolution result = co_await resolver.resolve(target, request);
      EXPECT_TRUE(std::holds_alternative<tr::WorkspaceNotFound>(result)) << id;
    }
  });
  // Warnings quote the id exactly as it was given, one for each attempt.
  EXPECT_EQ(log.messages(Level::WARN), (std::vector<std::string>{"Workspace not found: not-a-uuid",
                                                                 "Workspace not found: 0f8fad5b-d9cb-469f-a165-70867728950e"}));
  EXPECT_EQ(quill::records::ValueText(tr::WorkspaceNotFound{}), "WorkspaceNotFound");
}

// Calls connect directly, without the session lookup, so two calls for one environment must
// register two handles.
TEST_F(ResolverFixture, ConnectRegistersAFreshHandleEachTimeAndOnlyForSshEnvironments) {
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workspace = co_await workspaceOn("box");
    const auto a = resolver.connect(workspace->environment(), std::nullopt, std::nullopt);
    const auto b = resolver.connect(workspace->environment(), 100, "/x/ssh");
    EXPECT_NE(a.connectionHandle, b.connectionHandle);
    EXPECT_EQ(b.connectionInfo.connectionTimeoutMillis, 100);
    // Comes from the stored environment, which workspaceOn creates with port 22.
    EXPECT_EQ(b.connectionInfo.port, 22);
    EXPECT_TRUE(b.connectionInfo.shouldAskForPassword);
    auto local = [](const tendrildb::ChangeScope& scope) { return app::environments::LocalEnvironmentEntity::upsert(scope); };
    const app::environments::EnvironmentPtr here = co_await ChangeFuncs::change(local);
    // A local environment has no host to connect to; the resolver rejects it with a type error
    // instead of returning an empty connection.
    EXPECT_THROW(resolver.connect(here, std::nullopt, std::nullopt), quill::util::TypeErrorException);
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy
