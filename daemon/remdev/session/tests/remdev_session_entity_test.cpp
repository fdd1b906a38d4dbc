// The stored session: its ident and attributes in the snapshot, the state words and how a restarted
// daemon reads them back, and the writes that leave the rest of the entity alone.

#include "daemon/remdev/session/stored_values.h"
#include "daemon/remdev/session/tests/session_db.h"

#include "applib/logger/recording_logger.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

using namespace session_state;
using testing::Deployment;
using testing::NewSshEnvironment;
using testing::SessionDb;
namespace le = ws::launch_error;
namespace fde = ws::frontend_download_error;
using Funcs = RemDevSessionEntityFuncs;

struct Stored {
  SessionDb db;
  RemDevSessionEntityPtr entity;
};

Stored storedSession(std::optional<ResolvedDeployment> deployment = Deployment()) {
  Stored s;
  s.entity = s.db.change([&](const ChangeScope& scope) {
    auto created = RemDevSessionEntity::new_(scope, "0123456789abcdef0123456789abcdef", NewSshEnvironment(scope), Deployment());
    if (!deployment) tendrildb::ChangeScopeFuncs::set(scope, *created, RemDevSessionEntity::type().deployment, std::nullopt);
    return created;
  });
  return s;
}

// Writes the raw attributes as another daemon run could have left them.
void storeRaw(Stored& s, std::optional<std::string> word, std::optional<std::string> channel, std::optional<std::string> build) {
  const auto& t = RemDevSessionEntity::type();
  s.db.change([&](const ChangeScope& scope) {
    tendrildb::ChangeScopeFuncs::set(scope, *s.entity, t.state, word);
    tendrildb::ChangeScopeFuncs::set(scope, *s.entity, t.channelId, channel);
    tendrildb::ChangeScopeFuncs::set(scope, *s.entity, t.buildNumber, build);
  });
}

TEST(RemDevSessionEntity, NewEntityIsStoredUnderItsIdentAndReadsBackAfterASnapshot) {
  Stored s = storedSession();
  nlohmann::json document;
  const SessionDb restored = s.db.throughSnapshot(&document);
  EXPECT_NE(document.dump().find("com.velmora.app.daemon.endpoints.remDev.server.RemDevSessionEntity"), std::string::npos);
  restored.read([&] {
    const auto entity = RemDevSessionEntity::findById("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(entity);
    EXPECT_EQ(entity->state(), "created");
    EXPECT_EQ(entity->deployment(), Deployment());
    EXPECT_EQ(entity->environment()->name(), "dev@devbox:22");
    EXPECT_EQ(entity->restoredState(), RemDevSessionState(Created{}));
    EXPECT_FALSE(RemDevSessionEntity::findById("ffffffffffffffffffffffffffffffff"));
  });
}

TEST(RemDevSessionEntity, StoredWordsReadBackAsRestoredStates) {
  struct Case {
    std::optional<std::string> word;
    std::optional<std::string> channel;
    RemDevSessionState restored;
    std::optional<std::string> restoredChannel;
  };
  const std::string build = "241.15989.150";
  const std::vector<Case> cases = {
      {"created", std::nullopt, Created{}, std::nullopt},
      {"deploying", "ch-1", Created{}, "ch-1"},
      {"deploying", std::nullopt, Created{}, std::nullopt},
      {"deployed", "ch-1", Deployed{"ch-1", build, std::nullopt}, std::nullopt},
      {"deployed", std::nullopt, Created{}, std::nullopt},
      {std::nullopt, "ch-2", Deployed{"ch-2", build, std::nullopt}, std::nullopt},
      {std::nullopt, std::nullopt, Created{}, std::nullopt},
      {"hibernating", "ch-3", Created{}, std::nullopt},
      {"failed", "ch-4", Failed{le::GenericLaunchError{std::string(Funcs::FAILED_BEFORE_RESTART)}, build, std::nullopt},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Stored s = storedSession();
    storeRaw(s, c.word, c.channel, std::nullopt);
    const SessionDb restored = s.db.throughSnapshot();
    restored.read([&] {
      const auto entity = RemDevSessionEntity::findById(s.db.read([&] { return s.entity->id(); }));
      EXPECT_EQ(entity->restoredState(), c.restored) << c.word.value_or("(none)") << " " << c.channel.value_or("(none)");
      EXPECT_EQ(entity->restoredChannelId(), c.restoredChannel) << c.word.value_or("(none)");
    });
  }
}

TEST(RemDevSessionEntity, StoredBuildNumberWinsOverTheRequests) {
  Stored s = storedSession();
  storeRaw(s, "deployed", "ch-1", "999.1");
  s.db.read([&] { EXPECT_EQ(s.entity->restoredState(), RemDevSessionState(Deployed{"ch-1", "999.1", std::nullopt})); });
}

TEST(RemDevSessionEntity, SetStateWritesEachCaseAndClosedWritesNothing) {
  Stored s = storedSession();
  const auto write = [&](const RemDevSessionState& state) {
    s.db.change([&](const ChangeScope& scope) { s.entity->setState(scope, state); });
  };
  write(Deployed{"ch-1", "1.2", BackendDeployStages{}});
  s.db.read([&] {
    EXPECT_EQ(s.entity->state(), "deployed");
    EXPECT_EQ(s.entity->channelId(), "ch-1");
  });
  write(Closed{});
  s.db.read([&] {
    EXPECT_EQ(s.entity->state(), "deployed");
    EXPECT_EQ(s.entity->channelId(), "ch-1");
  });
  write(Failed{le::NoRouteToHost{}, "1.3", fde::UnexpectedError{}});
  s.db.read([&] {
    EXPECT_EQ(s.entity->state(), "failed");
    EXPECT_EQ(s.entity->channelId(), std::nullopt);
    EXPECT_EQ(s.entity->error(), LaunchError(le::NoRouteToHost{}));
    EXPECT_EQ(s.entity->frontendDownloadError(), FrontendDownloadErrorType(fde::UnexpectedError{}));
    EXPECT_EQ(s.entity->restoredState(), RemDevSessionState(Failed{le::NoRouteToHost{}, "1.3", fde::UnexpectedError{}}));
  });
  write(Deployed{"ch-2", std::nullopt, std::nullopt});
  write(Created{});
  s.db.read([&] {
    EXPECT_EQ(s.entity->state(), "created");
    EXPECT_EQ(s.entity->channelId(), std::nullopt);
    EXPECT_EQ(s.entity->error(), std::nullopt);
    EXPECT_EQ(s.entity->frontendDownloadError(), std::nullopt);
  });
}

TEST(RemDevSessionEntity, AStoredFailureOfANewerDaemonReadsAsKnownValues) {
  Stored s = storedSession();
  nlohmann::json document;
  s.db.change([&](const ChangeScope& scope) {
    s.entity->setState(scope, Failed{le::BackendInstallError{"r", std::nullopt}, "1.0", fde::UnexpectedError{}});
  });
  s.db.throughSnapshot(&document);
  // Another version's words for the error and the download failure.
  std::string text = document.dump();
  const auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace(R"("type":"install")", R"("type":"teleport")");
  replace(R"("type":"unexpected-error")", R"("type":"solar-flare")");
  const auto snapshot = app::daemon::tendril::SnapshotFileFuncs::toDurableSnapshot(
      nlohmann::json::parse(text), app::daemon::tendril::SnapshotStorageFuncs::daemonStorageKey());
  const std::filesystem::path path = "snapshot.json";
  SessionDb restored;
  const auto sink = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  restored.change([&](const ChangeScope& scope) { app::daemon::tendril::SnapshotStorageFuncs::applySnapshot(scope.context(), snapshot, path); });
  restored.read([&] {
    const auto entity = RemDevSessionEntity::findById("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(entity);
    EXPECT_EQ(entity->restoredState(), RemDevSessionState(Failed{le::GenericLaunchError{std::string(STORED_ERROR_OF_ANOTHER_VERSION)},
                                                                 "1.0", fde::UnexpectedError{}}));
  });
  // What was read can be stored again.
  restored.change([&](const ChangeScope& scope) {
    const auto entity = RemDevSessionEntity::findById("0123456789abcdef0123456789abcdef");
    entity->setState(scope, entity->restoredState());
  });
  EXPECT_NO_THROW(restored.throughSnapshot());
}

TEST(RemDevSessionEntity, AdoptingKeepsAStoredDeployment) {
  Stored s = storedSession();
  ResolvedDeployment other = Deployment("1.0");
  s.db.change([&](const ChangeScope& scope) { s.entity->adoptDeployment(scope, other); });
  s.db.read([&] { EXPECT_EQ(s.entity->deployment(), Deployment()); });
  Stored bare = storedSession(std::nullopt);
  bare.db.change([&](const ChangeScope& scope) { bare.entity->adoptDeployment(scope, other); });
  bare.db.read([&] { EXPECT_EQ(bare.entity->deployment(), other); });
}

TEST(RemDevSessionEntity, ArchiveUploadStateAndProcessIdAreStoredAndCleared) {
  Stored s = storedSession();
  const deploy::BackendArchiveUploadState upload{"/tmp/velmora-upload/ide.tar.gz", true, false};
  s.db.change([&](const ChangeScope& scope) {
    s.entity->setArchiveUploadState(scope, upload);
    s.entity->setSshProcessId(scope, std::string("ssh-7"));
  });
  const SessionDb restored = s.db.throughSnapshot();
  restored.read([&] {
    const auto entity = RemDevSessionEntity::findById("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(entity->archiveUploadState(), upload);
    EXPECT_EQ(entity->sshProcessId(), "ssh-7");
  });
  s.db.change([&](const ChangeScope& scope) { s.entity->setSshProcessId(scope, std::nullopt); });
  s.db.read([&] { EXPECT_EQ(s.entity->sshProcessId(), std::nullopt); });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::session
