#pragma once
// An in-memory database with the environment types and the session entity: reads bind the current
// database to the thread, changes replace it; and a trip through the daemon's snapshot file.

#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/remdev/session/session_entity.h"
#include "tendrildb/db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace app::daemon::endpoints::remDev::server::session::testing {

inline std::shared_ptr<const tendrildb::DB> SessionSchemaDb() {
  static const auto db = tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), 4, false, [](const ChangeScope& s) {
                           s.registerMixin(quill::kernel::Durable());
                           app::environments::registerEnvironmentTypes(s);
                           s.register_(RemDevSessionEntity::type());
                         }).dbAfter;
  return db;
}

class SessionDb {
 public:
  explicit SessionDb(std::shared_ptr<const tendrildb::DB> db = SessionSchemaDb()) : db_(std::move(db)) {}
  template <class F>
  auto change(F f) {
    using R = std::invoke_result_t<F&, const ChangeScope&>;
    if constexpr (std::is_void_v<R>) {
      db_ = tendrildb::ChangeFuncs::change(db_, 4, false, [&](const ChangeScope& s) { f(s); }).dbAfter;
    } else {
      std::optional<R> out;
      db_ = tendrildb::ChangeFuncs::change(db_, 4, false, [&](const ChangeScope& s) { out.emplace(f(s)); }).dbAfter;
      return *out;
    }
  }
  template <class F>
  auto read(F f) const {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db_));
    return f();
  }
  const std::shared_ptr<const tendrildb::DB>& db() const { return db_; }

  // Saves the daemon's entities to a snapshot file and loads them into a fresh schema database.
  SessionDb throughSnapshot(nlohmann::json* document = nullptr) const {
    using app::daemon::tendril::SnapshotFileFuncs;
    using app::daemon::tendril::SnapshotStorageFuncs;
    static const bool registered = [] {
      app::logger::registerDaemonTendrilLogger();
      return true;
    }();
    (void)registered;
    const app::daemon::testing::TempDir dir;
    const auto path = SnapshotStorageFuncs::snapshotPath(dir.path());
    SnapshotStorageFuncs::saveSnapshot(path, SnapshotStorageFuncs::daemonStorageKey(), db_);
    if (document) *document = nlohmann::json::parse(std::ifstream(path));
    const auto snapshot = SnapshotFileFuncs::loadSnapshot(path, SnapshotStorageFuncs::daemonStorageKey());
    EXPECT_TRUE(snapshot.has_value());
    SessionDb restored;
    restored.change([&](const ChangeScope& s) { SnapshotStorageFuncs::applySnapshot(s.context(), *snapshot, path); });
    return restored;
  }

 private:
  std::shared_ptr<const tendrildb::DB> db_;
};

inline app::environments::EnvironmentPtr NewSshEnvironment(const ChangeScope& s, const std::string& host = "devbox") {
  return app::environments::SshEnvironmentEntity::upsert(s, std::string("dev"), host, 22, std::nullopt);
}

inline ResolvedDeployment Deployment(std::optional<std::string> build = "241.15989.150") {
  ResolvedDeployment d;
  d.request.toolId = "IU";
  d.request.buildNumber = std::move(build);
  d.projectPath = "/home/dev/project";
  return d;
}

}  // namespace app::daemon::endpoints::remDev::server::session::testing
