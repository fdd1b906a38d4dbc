// The database value, its context, read tracking, the query cache and the display helpers, on a real
// index filled through the index's own writes.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/read_tracking.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace tendrildb;
using quill::util::Editor;

const Attribute kName = Attribute::Make(600001, Schema(Schema::kUnique));
const Attribute kFriend = Attribute::Make(600002, Schema(Schema::kRef));

struct Fixture {
  // A type "test.Person" with an ident, an attribute "test.Person/name" with an ident, one person.
  EID type = MakeEid(0, 601000);
  EID person = MakeEid(1, 601001);
  EID untyped = MakeEid(1, 601002);
  std::shared_ptr<const DB> db;

  Fixture() {
    const Editor editor;
    impl::Index index = DB::Blank()->index();
    auto put = [&](EID e, Attribute a, Value v) { index = index.add(editor, e, a, std::move(v), 1, [](const Datom&) {}); };
    put(type, builtin::EntityTypeIdentAttr(), Value("test.Person"));
    put(kName.eid(), builtin::AttributeIdentAttr(), Value("test.Person/name"));
    put(person, builtin::EntityTypeAttr(), Value(type));
    put(person, kName, Value("ada"));
    put(untyped, kName, Value("bob"));
    db = std::make_shared<const DB>(index, std::make_shared<QueryCache>());
  }
};

TEST(DatabaseValue, AnswersQueriesAndComparesByIndexIdentity) {
  Fixture f;
  EXPECT_EQ(DBUtilFuncs::getOne(*f.db, f.person, kName), Value("ada"));
  EXPECT_FALSE(DBUtilFuncs::getOne(*f.db, f.person, kFriend).has_value());
  EXPECT_EQ(DBUtilFuncs::lookupOne(*f.db, kName, Value("ada")), f.person);
  EXPECT_FALSE(DBUtilFuncs::lookupOne(*f.db, kName, Value("nobody")).has_value());
  EXPECT_EQ(f.db->original(), f.db);

  const DB same_index(f.db->index(), std::make_shared<QueryCache>());
  EXPECT_TRUE(same_index == *f.db);
  EXPECT_EQ(same_index.toString(), f.db->toString());
  EXPECT_EQ(f.db->toString(), "DB[" + std::to_string(f.db->index().hashCode()) + "]");
  Fixture g;  // equal content, another index
  EXPECT_FALSE(*g.db == *f.db);
}

TEST(DatabaseValue, AssertEntityExistsNamesWhatWasAttempted) {
  Fixture f;
  f.db->assertEntityExists(f.person, std::nullopt, std::nullopt);
  const EID missing = MakeEid(1, 42);
  struct Case {
    std::optional<Attribute> attribute, reference;
    std::string message;
  };
  const Case cases[] = {
      {kName, std::nullopt, "Access to attribute test.Person/name of non-existing entity " + std::to_string(missing)},
      {std::nullopt, kName, "Trying to set reference test.Person/name to non-existing entity " + std::to_string(missing)},
      {std::nullopt, std::nullopt, "Entity does not exist " + std::to_string(missing)},
  };
  for (const auto& c : cases) {
    try {
      f.db->assertEntityExists(missing, c.attribute, c.reference);
      ADD_FAILURE();
    } catch (const EntityDoesNotExistException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(f.db->assertEntityExists(f.untyped, std::nullopt, std::nullopt), EntityDoesNotExistException);
}

TEST(DisplayHelpers, NameEntitiesAttributesAndDatoms) {
  Fixture f;
  const std::string p = std::to_string(f.person);
  EXPECT_EQ(DBUtilFuncs::displayEntity(*f.db, f.person), "test.Person[" + p + "]");
  EXPECT_EQ(DBUtilFuncs::displayEntity(*f.db, f.untyped), "null[" + std::to_string(f.untyped) + "]");
  EXPECT_EQ(DBUtilFuncs::displayEntityType(*f.db, MakeEid(0, 9)), "unknown");
  EXPECT_EQ(DBUtilFuncs::displayAttribute(*f.db, kName), "test.Person/name");
  EXPECT_THROW(DBUtilFuncs::displayAttribute(*f.db, kFriend), quill::util::MissingValueException);
  EXPECT_EQ(DBUtilFuncs::displayDatom(*f.db, Datom{f.person, kName, Value("ada"), 7, false}),
            "Datom[test.Person[" + p + "], test.Person/name, ada, 7, false]");
}

TEST(DbContext, ThreadBindingAndRestore) {
  std::optional<std::shared_ptr<DbContext>> on_fresh_thread;
  std::thread([&] { on_fresh_thread = DbContext::threadBoundOrNull(); }).join();
  EXPECT_EQ(*on_fresh_thread, nullptr);
  try {
    DbContext::threadBound();
    ADD_FAILURE();
  } catch (const OutOfDbContext& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Free entities require context db to be used.", 0), 0u);
  }
  Fixture f;
  auto outer = std::make_shared<DbContext>(f.db);
  auto inner = std::make_shared<DbContext>(f.db);
  {
    ScopedDbContext bind_outer(outer);
    try {
      ScopedDbContext bind_inner(inner);
      EXPECT_EQ(DbContext::threadBound(), inner);
      EXPECT_EQ(DBUtilFuncs::getOne(*DbContext::threadBound(), f.person, kName), Value("ada"));
      throw std::runtime_error("leave by failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(DbContext::threadBound(), outer);
  }
  EXPECT_EQ(DbContext::threadBoundOrNull(), nullptr);
}

TEST(DbContext, ClosedAndPoisonedContextsRefuseReads) {
  Fixture f;
  DbContext closed(f.db);
  closed.close();
  try {
    closed.impl();
    ADD_FAILURE();
  } catch (const quill::util::Error& e) {
    EXPECT_STREQ(e.what(), "change closed");
  }
  DbContext poisoned(f.db);
  poisoned.poison(std::make_exception_ptr(quill::util::IllegalStateException("boom")));
  try {
    poisoned.impl();
    ADD_FAILURE();
  } catch (const quill::util::Error& e) {
    EXPECT_STREQ(e.what(), "DBContext is poisoned");
    ASSERT_NE(quill::util::FindCause<quill::util::IllegalStateException>(e.cause()), nullptr);
  }
  DbContext empty(nullptr);
  EXPECT_THROW(empty.impl(), quill::util::MissingValueException);
  poisoned.set(f.db);  // a context can be given a database again
  EXPECT_EQ(poisoned.impl(), f.db);
}

class Recording : public ReadTrackingContext {
 public:
  void witness(PatternHash h) override { seen.push_back(h); }
  std::vector<PatternHash> seen;
};

TEST(ReadTracking, WitnessesEveryQueryAndDoesNotNest) {
  Fixture f;
  auto recorder = std::make_shared<Recording>();
  const QPtr tracked = ReadTrackingFuncs::withReadTrackingContext(f.db, recorder);
  EXPECT_EQ(DBUtilFuncs::getOne(*tracked, f.person, kName), Value("ada"));
  EXPECT_EQ(tracked->query(query::RefsTo{f.person}).size(), 0u);
  EXPECT_EQ(recorder->seen, (std::vector<PatternHash>{patternHash(IndexQuery(query::GetOne{f.person, kName})),
                                                      patternHash(IndexQuery(query::RefsTo{f.person}))}));
  tracked->assertEntityExists(f.person, std::nullopt, std::nullopt);
  EXPECT_EQ(tracked->original(), f.db);
  EXPECT_EQ(recorder->seen.size(), 2u);
  EXPECT_THROW(ReadTrackingFuncs::withReadTrackingContext(tracked, recorder), quill::util::IllegalArgumentException);
}

TEST(ReadTracking, AReferenceAddedOrRemovedHitsTheTrackedRefsToRead) {
  Fixture f;
  auto recorder = std::make_shared<Recording>();
  ReadTrackingFuncs::withReadTrackingContext(f.db, recorder)->query(query::RefsTo{f.person});
  const PatternHash read = recorder->seen.at(0);
  for (bool added : {true, false}) {
    const Datom reference{MakeEid(2, 5), kFriend, Value(f.person), 9, added};
    const auto hit = Pattern::patternHashes(reference.eid, reference.attr, reference.value);
    EXPECT_NE(std::find(hit.begin(), hit.end(), read), hit.end());
  }
}

TEST(QueryCache, InvalidationMakesANewCacheAndKeepsTheOld) {
  QueryCache cache;
  const auto before = cache.data();
  const auto n = NoveltyFuncs::toNovelty({Datom{1, kName, Value("x"), 1, true}});
  const auto next = cache.invalidate(*n);
  EXPECT_NE(next.get(), &cache);
  EXPECT_EQ(cache.data(), before);
  EXPECT_TRUE(next->data()->patternToQuery.isEmpty());
  EXPECT_TRUE(next->data()->queryToResult.isEmpty());
  EXPECT_EQ(next->data()->toString(), "QueryCacheData(patternToQuery={}, queryToResult={})");
}

TEST(QueryCache, InvalidationDropsTheQueriesOfHitPatterns) {
  // Fill a cache by hand the way a caching reader would.
  const IndexQuery hit = query::GetOne{1, kName};
  const IndexQuery kept = query::GetOne{2, kName};
  QueryCacheData data;
  for (const auto& q : {hit, kept}) {
    data.patternToQuery = data.patternToQuery.put(patternHash(q), QueryCacheData::QuerySet().add(q));
    data.queryToResult = data.queryToResult.put(q, QueryResult(std::optional<Versioned>()));
  }
  QueryCache cache(std::make_shared<const QueryCacheData>(data));
  const auto next = cache.invalidate(*NoveltyFuncs::toNovelty({Datom{1, kName, Value("x"), 1, true}}));
  EXPECT_EQ(next->data()->queryToResult.get(hit), nullptr);
  EXPECT_NE(next->data()->queryToResult.get(kept), nullptr);
  EXPECT_EQ(next->data()->patternToQuery.get(patternHash(hit)), nullptr);
  EXPECT_NE(cache.data()->queryToResult.get(hit), nullptr);  // the old cache keeps its results
}

TEST(EntitiesImpl, EntityObjectsAndPossibleAttributes) {
  struct Person : Entity {
    EID id;
    explicit Person(EID e) : id(e) {}
    EID eid() const override { return id; }
  };
  Fixture f;
  const Editor editor;
  impl::Index index = f.db->index();
  auto object = std::make_shared<const Person>(f.person);
  index = index.add(editor, f.person, builtin::EntityObjectAttr(), Value(Value::Object(object)), 2, [](const Datom&) {});
  index = index.add(editor, f.untyped, builtin::EntityObjectAttr(), Value("not an entity"), 2, [](const Datom&) {});
  index = index.add(editor, f.type, builtin::PossibleAttributesAttr(), Value(kName.attr), 2, [](const Datom&) {});
  const DB db(index, std::make_shared<QueryCache>());
  EXPECT_EQ(EntitiesImplFuncs::entity(db, f.person), object);
  EXPECT_EQ(EntitiesImplFuncs::entity(db, MakeEid(1, 77)), nullptr);
  EXPECT_THROW(EntitiesImplFuncs::entity(db, f.untyped), quill::util::TypeErrorException);
  EXPECT_EQ(EntitiesImplFuncs::entityTypePossibleAttributes(db, f.type), (std::vector<Attribute>{kName}));
  EXPECT_TRUE(EntitiesImplFuncs::entityTypePossibleAttributes(db, MakeEid(0, 5)).empty());
}

}  // namespace
