/*
 * Gives entity tests a database value that already knows the needed types, without a running
 * kernel. SessionSchemaDb builds the schema once, and a SessionDb starts from it and applies
 * changes to its own value. throughSnapshot writes that value to disk and loads it into a second
 * SessionDb, so a test can compare what was stored with what comes back.
 */
#pragma once
// An in-memory database with the environment types and the session entity, and a trip through the
// daemon's snapshot file.

#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/entities/testsupport/value_db.h"
#include "daemon/remdev/session/session_entity.h"
#include "kernel/tendrildb/db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace app::daemon::endpoints::remDev::server::session::testing {

// Built on the first call and shared afterwards as a pointer to const, so that tests start from
// the same schema without registering the types again.
inline std::shared_ptr<const tendrildb::DB> SessionSchemaDb() {
  static const auto db = tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), 4, false, [](const ChangeScope& s) {
                           s.registerMixin(quill::kernel::Durable());
                           app::environments::registerEnvironmentTypes(s);
                           s.register_(RemDevSessionEntity::type());
                         }).dbAfter;
  return db;
}

class SessionDb : public app::entities::testing::ValueDb {
 public:
  explicit SessionDb(std::shared_ptr<const tendrildb::DB> db = SessionSchemaDb()) : ValueDb(std::move(db)) {}

  // Saves the daemon's entities to a snapshot file and loads them into a fresh schema database.
  SessionDb throughSnapshot(nlohmann::json* document = nullptr) const {
    using app::daemon::tendril::SnapshotFileFuncs;
    using app::daemon::tendril::SnapshotStorageFuncs;
    // The initialiser of a function-local static runs once per process, so repeated snapshot trips
    // register the logger a single time.
    static const bool registered = [] {
      app::logger::registerDaemonTendrilLogger();
      return true;
    }();
    (void)registered;
    const app::daemon::testing::TempDir dir;
    const auto path = SnapshotStorageFuncs::snapshotPath(dir.path());
    SnapshotStorageFuncs::saveSnapshot(path, SnapshotStorageFuncs::daemonStorageKey(), db_);
    // The raw file is parsed while the temporary directory is still in scope, for tests that look
    // at the stored form itself.
    if (document) *document = nlohmann::json::parse(std::ifstream(path));
    const auto snapshot = SnapshotFileFuncs::loadSnapshot(path, SnapshotStorageFuncs::daemonStorageKey());
    EXPECT_TRUE(snapshot.has_value());
    // Begins with the schema and no entities, so whatever a test finds in it came out of the
    // snapshot.
    SessionDb restored;
    restored.change([&](const ChangeScope& s) { SnapshotStorageFuncs::applySnapshot(s.context(), *snapshot, path); });
    return restored;
  }
};

inline app::environments::EnvironmentPtr NewSshEnvironment(const ChangeScope& s, const std::string& host = "devbox") {
  return app::environments::SshEnvironmentEntity::upsert(s, std::string("dev"), host, 22, std::nullopt);
}

// Passing std::nullopt gives a deployment without a build number; leaving the argument out gives
// the default build.
inline ResolvedDeployment Deployment(std::optional<std::string> build = "241.15989.150") {
  ResolvedDeployment d;
  d.request.toolId = "IU";
  d.request.buildNumber = std::move(build);
  d.projectPath = "/home/dev/project";
  return d;
}

}  // namespace app::daemon::endpoints::remDev::server::session::testing
