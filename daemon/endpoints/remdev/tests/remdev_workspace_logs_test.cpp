// Remote log collection named by a stored workspace, in a real kernel: either UUID form finds the
// workspace, the newest connection to its SSH host is the one collected through, and each lookup
// failure is the collection's single "error" with its own cause in the error line.

#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/endpoints/remdev/remote_logs.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/entities/testsupport/entities_test_support.h"
#include "kernel/transactor/change_funcs.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
using app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity;
using app::daemon::applications::testing::InAppsKernel;
using app::environments::EnvironmentPtr;
using app::environments::LocalEnvironmentEntity;
using app::environments::SshEnvironmentEntity;
using app::logger::Level;
using Funcs = RemoteLogCollectionFuncs;

// Puts real workspaces and a real connection registry behind the lookup, and replaces just the
// collection itself, so that the handle chosen can be read back.
struct WorkspaceLogsFixture : ::testing::Test {
  app::entities::testing::CapturedLog log;
  // Must be declared before the registry, whose clock reads it. Each reading is one higher than
  // the last, starting at 1000, so connections made in quick succession still have a clear newest
  // one.
  int64_t now = 1000;
  std::shared_ptr<ssh::SshConnectionRegistry> connections = std::make_shared<ssh::SshConnectionRegistry>([this] { return now++; });
  // The handles in the order in which collections ran; it stays empty when the lookup fails before
  // that.
  std::vector<std::string> collectedThrough;

  std::string connect(const std::string& host, std::optional<std::string> user, std::optional<int32_t> port) {
    app::daemon::openssh::ConnectionInfo info;
    info.host = host;
    info.userName = std::move(user);
    info.port = port;
    return connections->register_(info).connectionHandle;
  }
  // The workspace's id text (36 characters) in an environment made by `environment`.
  static rt::Task<std::string> workspaceIn(std::function<EnvironmentPtr(const tendrildb::ChangeScope&)> environment) {
    // Environment and workspace are made in the same change scope, so the workspace can refer to
    // the environment straight away.
    auto make = [environment](const tendrildb::ChangeScope& scope) {
      return LarkspurWorkspaceEntity::upsert(scope, "/home/ann/project", "project", environment(scope))->id()->Text();
    };
    co_return co_await quill::kernel::ChangeFuncs::change(make);
  }
  // The user, host and port are ann, box and 22. The first test's connections have to repeat them
  // to count as connections to this environment.
  static rt::Task<std::string> sshWorkspace() {
    std::function<EnvironmentPtr(const tendrildb::ChangeScope&)> ssh = [](const tendrildb::ChangeScope& s) -> EnvironmentPtr {
      return SshEnvironmentEntity::upsert(s, "ann", "box", 22, std::nullopt);
    };
    co_return co_await workspaceIn(ssh);
  }
  // Collects for `workspaceId` through a stand-in that notes the handle and writes an empty archive.
  rt::Task<std::vector<std::string>> collect(std::string workspaceId) {
    Funcs::Outgoing outgoing(rt::kUnlimited);
    Funcs::CollectThrough through = [this](std::string handle, Funcs::Progress) -> rt::Task<std::filesystem::path> {
      collectedThrough.push_back(handle);
      co_return std::filesystem::path("/nonexistent/archive.zip");
    };
    // The lookup is passed in as a function and runs within the collection, so its failures take
    // the same path as failures of the collection: one "error" message and one log line.
    co_await Funcs::collectRemoteLogs(outgoing, Funcs::workspaceConnection(std::move(workspaceId), connections), through);
    std::vector<std::string> sent;
    for (auto next = outgoing.TryReceive(); next.IsSuccess(); next = outgoing.TryReceive()) {
      sent.push_back(runtime::shared::JsonFuncs::apiJson().encode(next.Value()));
    }
    co_return sent;
  }
};

// Four connections go to the same host, but the first has another user and the last another port.
// The last is the newest of all, so picking by host and time alone would choose wrongly; the right
// one is the third.
TEST_F(WorkspaceLogsFixture, EitherUuidFormFindsTheWorkspaceAndTheNewestConnectionIsUsed) {
  InAppsKernel([&](rt::Scope) -> rt::Task<void> {
    connect("box", std::string("other"), 22);
    const std::string older = connect("box", std::string("ann"), 22);
    const std::string newer = connect("box", std::string("ann"), 22);
    connect("box", std::string("ann"), 2222);
    const std::string id = co_await sshWorkspace();
    // 36 characters are 32 hexadecimal digits and four hyphens. The second form is made by taking
    // the hyphens out, and both must lead to the same workspace.
    EXPECT_EQ(id.size(), 36u);
    std::string plain = id;
    plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
    for (const std::string& form : {id, plain}) {
      const auto sent = co_await collect(form);
      EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"finished","path":"/nonexistent/archive.zip"})"}) << form;
    }
    EXPECT_EQ(collectedThrough, (std::vector<std::string>{newer, newer}));
    // If two equal connections shared one handle, the check above could not tell the newest from
    // the older one.
    EXPECT_NE(older, newer);
  });
  EXPECT_TRUE(log.messages(Level::ERROR).empty());
}

TEST_F(WorkspaceLogsFixture, EachLookupFailureIsOneErrorWithItsCauseLogged) {
  // Declared outside the kernel's block because the expected causes are put together after it has
  // ended.
  std::string local;
  std::string unconnected;
  std::string environmentId;
  InAppsKernel([&](rt::Scope) -> rt::Task<void> {
    std::function<EnvironmentPtr(const tendrildb::ChangeScope&)> localEnvironment = [](const tendrildb::ChangeScope& s) -> EnvironmentPtr {
      return LocalEnvironmentEntity::upsert(s);
    };
    local = co_await workspaceIn(localEnvironment);
    // No connection is registered in this test, so this SSH workspace is found but has nothing to
    // collect through.
    unconnected = co_await sshWorkspace();
    const auto workspace = LarkspurWorkspaceEntity::findById(app::ids::WorkspaceId::of(app::ids::Uuid::parse(unconnected)));
    environmentId = workspace->environment()->id()->Text();
    const std::string unknown = "5f0c4a1e-8a39-4c55-9d5e-3a2b1c0d9e8f";
    // The four ids fail one step later each time: the text is not a UUID, no workspace has the id,
    // its environment is not an SSH one, and its environment has no connection.
    for (const std::string& workspaceId : {std::string("not-a-uuid"), unknown, local, unconnected}) {
      const auto sent = co_await collect(workspaceId);
      EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"error"})"}) << workspaceId;
    }
  });
  // None of the four may get as far as the collection, so no handle was noted.
  EXPECT_TRUE(collectedThrough.empty());
  EXPECT_EQ(log.messages(Level::ERROR), std::vector<std::string>(4, "Failed to collect remote logs"));
  const std::string text = log.allText();
  // The client's message is the same for all four, so the log is the place where they differ.
  // Three causes are looked up by their text; the malformed id is covered by the count of four
  // lines.
  for (const std::string& cause : {std::string("Can't find workspace 5f0c4a1e-8a39-4c55-9d5e-3a2b1c0d9e8f"),
                                   "Workspace " + local + " doesn't belong to SSH environment",
                                   "Can't find connection to environment " + environmentId}) {
    EXPECT_NE(text.find(cause), std::string::npos) << cause << "\n" << text;
  }
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
