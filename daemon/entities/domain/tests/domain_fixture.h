/*
 * Gives the domain tests a ready database and short ways to fill, save and reload it. The schema
 * is built once per process and a default Db starts from it, so such a test begins without
 * workspaces or methods. The creation helpers work inside a change and return handles that are
 * then read inside a read. The snapshot helper writes one database to disk and loads the file into
 * another, while the set of refusing titles is shared by the whole process and must be cleared by
 * the test that fills it.
 */
#pragma once
// An in-memory database with the domain types and a workspace and an open-method kind of the tests;
// reads bind the current database to the thread, changes replace it.

#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/entities/domain/open_methods.h"
#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/entities/testsupport/value_db.h"
#include "kernel/tendrildb/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace app::domain::testing {

using namespace app::environments;
using namespace app::workspaces;
using namespace app::workspaces::open;
using tendrildb::ChangeScope;
using tendrildb::EntityBuilder;
using app::entities::testing::TempDir;

class TestWorkspace final : public WorkspaceEntity {
 public:
  using WorkspaceEntity::WorkspaceEntity;
  // Uses only the entity number, so it reads no attribute.
  std::string Text() const override { return "TestWorkspace(" + std::to_string(eid()) + ")"; }
  static const WorkspaceEntity::Type& type() {
    static const auto* t = new WorkspaceEntity::Type("test.TestWorkspace.Companion", tendrildb::ReifyAs<TestWorkspace>());
    return *t;
  }
};

// The titles of the test methods that cannot open any workspace.
inline std::set<std::string>& refusing() {
  // A static inside an inline function is one object for the whole program, even when several
  // sources include this header.
  static std::set<std::string> titles;
  return titles;
}

class TestMethod final : public OpenMethodEntity {
 public:
  using OpenMethodEntity::OpenMethodEntity;
  std::string Text() const override { return "TestMethod(" + std::to_string(eid()) + ")"; }
  // The title is looked up at each call, so a test may change the set after the method was
  // created.
  quill::runtime::Task<bool> canOpen(WorkspacePtr) const override { co_return !refusing().contains(title()); }
  quill::runtime::Task<bool> open(WorkspacePtr) const override { co_return true; }
  static const OpenMethodEntity::Type& type() {
    static const auto* t = new OpenMethodEntity::Type("test.TestMethod.Companion", tendrildb::ReifyAs<TestMethod>());
    return *t;
  }
};

// Shared between tests: the value is const, and a change yields a new database, so no test sees
// the entities of another.
inline std::shared_ptr<const tendrildb::DB> SchemaDb() {
  static const auto db = tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), 4, false, [](const ChangeScope& s) {
                           s.registerMixin(quill::kernel::Durable());
                           registerEnvironmentTypes(s);
                           s.register_(TestWorkspace::type());
                           s.register_(TestMethod::type());
                           registerOpenMethodTypes(s);
                         }).dbAfter;
  return db;
}

class Db : public app::entities::testing::ValueDb {
 public:
  explicit Db(std::shared_ptr<const tendrildb::DB> db = SchemaDb()) : ValueDb(std::move(db)) {}
};

inline WorkspacePtr NewWorkspace(const ChangeScope& s, const EnvironmentPtr& env, const std::string& title,
                                 std::optional<Instant> lastModified = std::nullopt, IconPtr icon = nullptr) {
  const auto& t = TestWorkspace::type();
  // The location follows from the title: "w" lies at "/home/w". The cast holds because this type
  // reifies its entities as TestWorkspace.
  return std::static_pointer_cast<const WorkspaceEntity>(
      t.new_(s, [&](EntityBuilder::Target& b) { t.fill(b, title, "/home/" + title, env, lastModified, icon); }));
}

inline OpenMethodPtr NewMethod(const ChangeScope& s, const std::string& title, IconPtr icon = nullptr) {
  const auto& t = TestMethod::type();
  return std::static_pointer_cast<const OpenMethodEntity>(t.new_(s, [&](EntityBuilder::Target& b) { t.fill(b, title, icon); }));
}

// Saves the daemon's entities of `db` to a file and restores them into a fresh schema database.
inline Db ThroughSnapshot(const Db& db, nlohmann::json* document = nullptr) {
  using app::daemon::tendril::SnapshotFileFuncs;
  using app::daemon::tendril::SnapshotStorageFuncs;
  // The static initializer runs the registration once per process, however often a snapshot is
  // taken.
  static const bool registered = [] {
    app::logger::registerDaemonTendrilLogger();
    return true;
  }();
  (void)registered;
  const TempDir dir;
  const auto path = SnapshotStorageFuncs::snapshotPath(dir.path());
  SnapshotStorageFuncs::saveSnapshot(path, SnapshotStorageFuncs::daemonStorageKey(), db.db());
  // Parsed from the file itself, so a test can check the stored form apart from what loading makes
  // of it.
  if (document) *document = nlohmann::json::parse(std::ifstream(path));
  const auto snapshot = SnapshotFileFuncs::loadSnapshot(path, SnapshotStorageFuncs::daemonStorageKey());
  EXPECT_TRUE(snapshot.has_value());
  Db restored;
  // Handles taken from `db` belong to that database; look the entities up again in the returned
  // one.
  restored.change([&](const ChangeScope& s) { SnapshotStorageFuncs::applySnapshot(s.context(), *snapshot, path); });
  return restored;
}

}  // namespace app::domain::testing
