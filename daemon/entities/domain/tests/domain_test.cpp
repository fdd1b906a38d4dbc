// Environments, providers, workspaces and open methods in a database, through the snapshot file, and
// the order of the methods offered for a workspace.

#include "domain_fixture.h"

#include "kernel/base/errors.h"

namespace app::domain::testing {
namespace {

using app::ids::Uuid;
using tendrildb::ChangeScopeFuncs;

// Whole seconds since the epoch: at(42) is 1970-01-01T00:00:42Z.
Instant at(int64_t seconds) { return Instant{seconds, 0}; }

TEST(Environments, TheLocalEnvironmentIsMadeOnceAndKeepsItsId) {
  Db db;
  const auto first = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  // Attribute access needs a current database, so the id is turned into text inside the read and
  // kept for the comparison after the second upsert.
  const auto idText = db.read([&] {
    EXPECT_EQ(first->name(), "Local");
    EXPECT_EQ(first->provider()->id()->value, "local");
    EXPECT_EQ(first->provider()->name(), "Local");
    // Version 7 ids begin with a timestamp, so later ones sort after earlier ones; the ordering by
    // id below builds on that.
    EXPECT_EQ(first->id()->value.version(), 7);
    EXPECT_EQ(EnvironmentEntity::all().size(), 1u);
    return first->id()->Text();
  });
  // A renamed provider is named back; a renamed environment keeps its name.
  db.change([&](const ChangeScope& s) {
    ChangeScopeFuncs::set(s, *first->provider(), ProviderEntity::type().name, "Elsewhere");
    ChangeScopeFuncs::set(s, *first, LocalEnvironmentEntity::type().name, "My machine");
  });
  const auto second = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  db.read([&] {
    // The same entity number shows that the second upsert found the first entity instead of adding
    // one.
    EXPECT_EQ(second->eid(), first->eid());
    EXPECT_EQ(second->id()->Text(), idText);
    EXPECT_EQ(second->name(), "My machine");
    EXPECT_EQ(second->provider()->name(), "Local");
    EXPECT_EQ(ProviderEntity::type().all().size(), 1u);
  });
}

TEST(Environments, ProviderUpsertRenamesAndRetractionCascades) {
  Db db;
  const auto local = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  const auto ssh = db.change([](const ChangeScope& s) { return ProviderEntity::upsert(s, app::ids::ProviderId::of("ssh"), "SSH"); });
  // The provider id "ssh" is the key, so this call finds the existing provider and changes only
  // its name.
  const auto renamed = db.change([](const ChangeScope& s) { return ProviderEntity::upsert(s, app::ids::ProviderId::of("ssh"), "Secure shell"); });
  EXPECT_EQ(renamed->eid(), ssh->eid());
  db.read([&] { EXPECT_EQ(renamed->name(), "Secure shell"); });
  const auto workspace = db.change([&](const ChangeScope& s) { return NewWorkspace(s, local, "w"); });
  // Removes the "local" provider, not "ssh". The retraction runs along the references: provider,
  // then its environment, then the workspace in that environment.
  db.change([&](const ChangeScope& s) { s.delete_(*local->provider()); });
  db.read([&] {
    EXPECT_TRUE(EnvironmentEntity::all().empty());
    EXPECT_TRUE(WorkspaceEntity::all().empty());
    // The handle outlives its entity, so only its existence is asked here; its attributes are
    // gone.
    EXPECT_FALSE(tendrildb::EntityFuncs::exists(*workspace));
  });
}

TEST(Workspaces, FlagsAndTheLastModifiedTime) {
  Db db;
  const auto env = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  const auto w = db.change([&](const ChangeScope& s) { return NewWorkspace(s, env, "w"); });
  db.read([&] {
    EXPECT_EQ(w->id()->value.version(), 7);
    EXPECT_FALSE(w->favorite());
    EXPECT_FALSE(w->hidden());
    EXPECT_FALSE(w->lastModified());
    EXPECT_EQ(w->icon(), nullptr);
    // The storage key decides what a snapshot contains. The type's fill sets it, so a workspace
    // made without it would not be saved with the daemon's entities.
    EXPECT_EQ(quill::kernel::Durable().StorageKeyAttr.getValue(*w).value()->storage, "velmorad");
    EXPECT_EQ(w->environment()->eid(), env->eid());
    EXPECT_EQ(WorkspaceEntity::findById(w->id())->eid(), w->eid());
    // An unknown id gives null rather than an error.
    EXPECT_EQ(WorkspaceEntity::findById(app::ids::WorkspaceId::random()), nullptr);
  });
  db.change([&](const ChangeScope& s) { w->setFavorite(s, false); });
  // Reads the attribute itself, because favorite() answers false both for a stored false and for
  // an unset value. The explicit false has to be stored.
  db.read([&] { EXPECT_EQ(TestWorkspace::type().favorite.getValue(*w), std::optional<bool>(false)); });
  db.change([&](const ChangeScope& s) { w->setHidden(s, at(5)); });
  // None removes the time again, which makes the workspace visible.
  db.change([&](const ChangeScope& s) { w->setHidden(s, std::nullopt); });
  db.read([&] { EXPECT_FALSE(w->hidden()); });

  struct Step {
    std::optional<Instant> given;
    std::optional<Instant> after;
  };
  // The steps build on each other: each starts from the time the one before left. The 50 is
  // refused only because 100 is already stored, so the rows cannot be reordered.
  const Step steps[] = {
      {std::nullopt, std::nullopt},  // nothing stored, none given: still nothing
      {at(100), at(100)},            // nothing stored: the given one
      {at(50), at(100)},             // earlier: kept
      {at(100), at(100)},            // equal: the same
      {std::nullopt, at(100)},       // none: unchanged
      {at(200), at(200)},            // later: moves forward
  };
  for (const auto& step : steps) {
    // Each step is a change of its own, so the read after it sees the finished result.
    db.change([&](const ChangeScope& s) { w->updateLastModified(s, step.given); });
    db.read([&] { EXPECT_EQ(w->lastModified(), step.after); });
  }
}

TEST(Workspaces, IconFormsAndRetractionWithTheEnvironment) {
  // Missing keys are read as absent URLs, so an empty object is a valid icon.
  const auto icon = IconSerializer()->Deserialize(nlohmann::json::object());
  EXPECT_FALSE(icon->lightUrlString);
  EXPECT_FALSE(icon->darkUrlString);
  EXPECT_EQ(icon->Text(), "Icon(lightUrlString=null, darkUrlString=null)");
  nlohmann::json out;
  IconSerializer()->Serialize(out, std::make_shared<Icon>("l.svg", std::nullopt));
  // An absent URL is written as null, not left out. The keys come out sorted because the JSON
  // library keeps objects in key order, so "darkUrlString" stands first although the light one is
  // the first argument.
  EXPECT_EQ(out.dump(), R"({"darkUrlString":null,"lightUrlString":"l.svg"})");

  Db db;
  const auto env = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  db.change([&](const ChangeScope& s) { NewWorkspace(s, env, "w"); });
  // Deletes the environment itself and leaves its provider, so the cascade is seen to work from
  // the middle of the chain too.
  db.change([&](const ChangeScope& s) { s.delete_(*env); });
  db.read([&] { EXPECT_TRUE(WorkspaceEntity::all().empty()); });
}

TEST(OpenMethods, UsageKeepsTheLatestAndTheDefaultIsOnePerWorkspace) {
  Db db;
  const auto env = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  const auto w = db.change([&](const ChangeScope& s) { return NewWorkspace(s, env, "w"); });
  const auto a = db.change([](const ChangeScope& s) { return NewMethod(s, "A"); });
  const auto b = db.change([](const ChangeScope& s) { return NewMethod(s, "B"); });
  // 10 creates the record, 5 is earlier and changes nothing, 20 moves it forward: one record at 20
  // remains.
  for (const int64_t t : {10, 5, 20}) db.change([&](const ChangeScope& s) { OpenMethodUsageEntity::upsert(s, w, a, at(t)); });
  db.change([&](const ChangeScope& s) { DefaultOpenMethodEntity::set(s, w, a); });
  // The second call must redirect the record of the first, since a workspace has at most one
  // default.
  db.change([&](const ChangeScope& s) { DefaultOpenMethodEntity::set(s, w, b); });
  db.read([&] {
    EXPECT_EQ(OpenMethodUsageEntity::type().all().size(), 1u);
    EXPECT_EQ(OpenMethodUsageEntity::find(w, a)->lastOpenedAt(), at(20));
    EXPECT_EQ(OpenMethodUsageEntity::find(w, b), nullptr);
    EXPECT_EQ(DefaultOpenMethodEntity::type().all().size(), 1u);
    EXPECT_EQ(DefaultOpenMethodEntity::find(w)->method()->eid(), b->eid());
    EXPECT_EQ(OpenMethodEntity::findById(a->id())->eid(), a->eid());
  });
  // Retracting a method takes its usage and default records along.
  db.change([&](const ChangeScope& s) { OpenMethodUsageEntity::upsert(s, w, b, at(1)); });
  // At this point B is the default of the workspace and has a usage record. Both go with it, and
  // only the usage of A is left, hence the count of one below.
  db.change([&](const ChangeScope& s) { s.delete_(*b); });
  db.read([&] {
    EXPECT_EQ(DefaultOpenMethodEntity::find(w), nullptr);
    EXPECT_EQ(OpenMethodUsageEntity::type().all().size(), 1u);
  });
}

// The titles of the ordered methods for workspace "w".
std::vector<std::string> Ordered(const Db& db, const WorkspacePtr& w) {
  // The overload without a map takes its methods and openings from the caller's database, so the
  // whole call runs inside the read. Blocking until the coroutine ends also keeps the captured
  // references valid.
  return db.read([&] {
    std::vector<std::string> titles;
    quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> {
      const auto ordered = co_await OpenMethodOrderingFuncs::getOrderedOpenMethods(w);
      for (const auto& m : ordered) titles.push_back(m->title());
    });
    return titles;
  });
}

TEST(OpenMethods, OrderingAsTable) {
  // The workspace is "w" or "other", and the method is one of the titles in the same case; a
  // misspelt title would yield a null method from the map lookup below.
  struct Opening {
    const char* workspace;
    const char* method;
    int64_t at;
  };
  struct Case {
    const char* name;
    std::vector<const char*> methods;
    std::vector<Opening> openings;
    // Null means that no default is set.
    const char* defaultMethod;
    std::vector<const char*> refusing;
    std::vector<std::string> expected;
  };
  // Expected orders are for "w" only. In the second row "Here" was opened at 1 in "w" and
  // "Elsewhere" at 100 in "other": "Here" still leads, because an opening in the workspace itself
  // outranks a later one anywhere else. In the fifth row B is the default and comes first although
  // A was used later, and it is not listed again among the used ones.
  const Case cases[] = {
      {"base order is title descending", {"Alpha", "Beta"}, {}, nullptr, {}, {"Beta", "Alpha"}},
      {"used here first, then used elsewhere, then never",
       {"Never", "Elsewhere", "Here"},
       {{"w", "Here", 1}, {"other", "Elsewhere", 100}},
       nullptr,
       {},
       {"Here", "Elsewhere", "Never"}},
      {"used here: latest first", {"A", "B", "C"}, {{"w", "A", 1}, {"w", "B", 3}, {"w", "C", 2}}, nullptr, {}, {"B", "C", "A"}},
      {"equal instants fall to the base order", {"A", "B"}, {{"w", "A", 7}, {"w", "B", 7}}, nullptr, {}, {"B", "A"}},
      {"the default once, first, even when used", {"A", "B"}, {{"w", "A", 9}, {"w", "B", 1}}, "B", {}, {"B", "A"}},
      {"a default that cannot open is ignored", {"A", "B"}, {}, "B", {"B"}, {"A"}},
      {"nothing can open: empty even with a default", {"A"}, {}, "A", {"A"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set outlives a case, so titles refused by the previous row would otherwise drop methods
    // from this one.
    refusing().clear();
    for (const char* r : c.refusing) refusing().insert(r);
    // A new database for each row, so neither methods nor openings carry over.
    Db db;
    const auto env = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
    std::map<std::string, WorkspacePtr> workspaces;
    std::map<std::string, OpenMethodPtr> methods;
    // Entities are created in a change of their own and collected by title, so that the next
    // change can link them.
    db.change([&](const ChangeScope& s) {
      workspaces["w"] = NewWorkspace(s, env, "w");
      workspaces["other"] = NewWorkspace(s, env, "other");
      for (const char* m : c.methods) methods[m] = NewMethod(s, m);
    });
    db.change([&](const ChangeScope& s) {
      for (const auto& o : c.openings) OpenMethodUsageEntity::upsert(s, workspaces[o.workspace], methods[o.method], at(o.at));
      if (c.defaultMethod) DefaultOpenMethodEntity::set(s, workspaces["w"], methods[c.defaultMethod]);
    });
    EXPECT_EQ(Ordered(db, workspaces["w"]), c.expected);
  }
  // Leaves the shared set empty for the tests that follow in this process.
  refusing().clear();
}

TEST(OpenMethods, EqualTitlesAreOrderedByIdText) {
  Db db;
  const auto env = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  const auto w = db.change([&](const ChangeScope& s) { return NewWorkspace(s, env, "w"); });
  // Created before the second method, so its id is the smaller one.
  const auto first = db.change([](const ChangeScope& s) { return NewMethod(s, "Same"); });
  const auto second = db.change([](const ChangeScope& s) { return NewMethod(s, "Same"); });
  const auto ids = db.read([&] {
    std::vector<std::string> out;
    quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> {
      // Passed in the opposite order, so the expected result cannot come from merely keeping the
      // input order.
      std::vector<OpenMethodPtr> reversed = {second, first};
      // With no openings and no default, both methods fall through to the last group, where equal
      // titles leave the id to decide.
      const LastOpenedByMethod none;
      const auto ordered = co_await OpenMethodOrderingFuncs::getOrderedOpenMethods(w, reversed, none);
      for (const auto& m : ordered) out.push_back(m->id()->Text());
    });
    // The id texts are taken inside the read as well, since the handles need a current database.
    return std::make_pair(out, std::vector<std::string>{first->id()->Text(), second->id()->Text()});
  });
  EXPECT_EQ(ids.first, ids.second);  // version 7 ids of one process increase
}

TEST(DomainSnapshot, EveryEntityComesBackWithItsIdsAndValues) {
  Db db;
  const auto env = db.change([](const ChangeScope& s) { return LocalEnvironmentEntity::upsert(s); });
  const auto icon = std::make_shared<Icon>("light.svg", "dark.svg");
  // 1714557600 seconds is 2024-05-01T10:00:00Z, and 5000 nanoseconds are 5 microseconds, which
  // gives the fraction .000005 expected in the file.
  const auto w = db.change([&](const ChangeScope& s) { return NewWorkspace(s, env, "w", Instant{1714557600, 5000}, icon); });
  const auto a = db.change([](const ChangeScope& s) { return NewMethod(s, "A"); });
  // An icon with only a dark URL, so the saved data also holds an absent one.
  const auto b = db.change([&](const ChangeScope& s) { return NewMethod(s, "B", std::make_shared<Icon>(std::nullopt, "d")); });
  db.change([&](const ChangeScope& s) {
    w->setFavorite(s, true);
    w->setHidden(s, at(42));
    // Without this default the order would be B, A: B is the method used here and also leads by
    // title. A coming first after loading thus shows that the default record survived.
    DefaultOpenMethodEntity::set(s, w, a);
    OpenMethodUsageEntity::upsert(s, w, b, at(77));
  });
  const auto before = Ordered(db, w);

  nlohmann::json document;
  const Db restored = ThroughSnapshot(db, &document);
  const std::string localType = "com.velmora.app.environments.LocalEnvironmentEntity.Companion";
  // Asserted, so the test stops here if a type is missing instead of failing on the lookups by
  // name below.
  ASSERT_TRUE(document.contains(localType));
  ASSERT_TRUE(document.contains("com.velmora.app.environments.ProviderEntity"));
  ASSERT_TRUE(document.contains("com.velmora.app.workspaces.open.DefaultOpenMethodEntity"));
  ASSERT_TRUE(document.contains("com.velmora.app.workspaces.open.OpenMethodUsageEntity"));
  // The database holds one entity of this type, so the first entry is the right one whatever its
  // key.
  const auto& localEntry = document.at(localType).begin().value();
  const auto envId = db.read([&] { return env->id()->Text(); });
  // The id is stored as an object with a "value" field, not as a bare string.
  EXPECT_EQ(localEntry.at("id"), nlohmann::json({{"value", envId}}));
  const auto& workspaceEntry = document.at("test.TestWorkspace.Companion").begin().value();
  EXPECT_EQ(workspaceEntry.at("lastModified"), "2024-05-01T10:00:00.000005Z");
  EXPECT_EQ(workspaceEntry.at("hidden"), "1970-01-01T00:00:42Z");
  EXPECT_EQ(workspaceEntry.at("favorite"), true);
  EXPECT_EQ(workspaceEntry.at("icon"), nlohmann::json::parse(R"({"lightUrlString":"light.svg","darkUrlString":"dark.svg"})"));

  restored.read([&] {
    // Entities are queried afresh here, because the handles from the first database say nothing
    // about this one.
    const auto envs = EnvironmentEntity::all();
    // Guards the access to the first element. A failed assertion leaves only this lambda, and the
    // test goes on after the read.
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_EQ(envs[0]->id()->Text(), envId);
    EXPECT_EQ(envs[0]->provider()->id()->value, "local");
    const auto again = WorkspaceEntity::all();
    ASSERT_EQ(again.size(), 1u);
    const auto& r = again[0];
    // The inner read makes the original database current for the workspace's old handle only; the
    // lines after it read the restored database again.
    EXPECT_EQ(r->id()->Text(), db.read([&] { return w->id()->Text(); }));
    EXPECT_EQ(r->title(), "w");
    EXPECT_EQ(r->location(), "/home/w");
    EXPECT_EQ(r->lastModified(), (Instant{1714557600, 5000}));
    EXPECT_TRUE(r->icon()->Equals(*icon));
    EXPECT_TRUE(r->favorite());
    EXPECT_EQ(r->hidden(), at(42));
    EXPECT_EQ(DefaultOpenMethodEntity::find(r)->method()->title(), "A");
    // Checked on its own, because the order A, B would come out the same if the usage record were
    // lost.
    EXPECT_EQ(OpenMethodUsageEntity::findForWorkspace(r).size(), 1u);
  });
  const auto restoredWorkspace = restored.read([] { return WorkspaceEntity::all().front(); });
  EXPECT_EQ(Ordered(restored, restoredWorkspace), before);
  // The literal titles keep two orders that are equal but wrong from passing.
  EXPECT_EQ(before, (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace app::domain::testing
