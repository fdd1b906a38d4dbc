/*
 * Checks how a snapshot becomes database content, in two layers. The PrepareSnapshot cases call
 * prepareSnapshot inside a change, with Counter as the id function, and look at the translated
 * entities before they are applied. The ApplyWithPartitions cases run the whole restore and then
 * query the database by uid, read the Storage log lines or collect what the conflict callbacks are
 * told. Snapshots are put together with EntityBuilderT, and the large ones hold enough values to
 * be applied attribute by attribute, so that their outcome can be compared with that of small
 * ones.
 */
#include "durable_schema.h"

#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/impl/eid_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace quill::kernel::testing {
namespace {

// Snapshot entities written by hand, as a reader would produce them.
struct EntityBuilderT {
  DurableEntity e;
  explicit EntityBuilderT(const std::string& uid, const std::string& type = "demo.Account",
                          std::optional<Attr> typeKey = std::nullopt)
      : e{UID::fromString(uid), {}} {
    // An empty type leaves the type attribute out, and a given typeKey replaces the current key,
    // for entities that a restore must refuse or that use the legacy key. The type has transaction
    // 0 and the values added by scalar, many and ref have 7, so a test can tell where a
    // transaction number came from.
    if (!type.empty()) e.attrs.put(typeKey.value_or(DurableSnapshotFuncs::typeKey()), One{VersionedValue{EntityTypeRef{type}, 0}});
  }
  // The schema is part of the key and is stored as passed, not checked against the declared
  // attribute: the cases use 64 with required names and titles, 0 with optional values, 1 with
  // lists and 0x62 with required references.
  EntityBuilderT& scalar(const std::string& ident, int32_t schema, nlohmann::json v) {
    e.attrs.put(Attr{ident, schema}, One{VersionedValue{Scalar(std::move(v)), 7}});
    return *this;
  }
  EntityBuilderT& many(const std::string& ident, int32_t schema, std::vector<nlohmann::json> vs) {
    Many m;
    for (auto& v : vs) m.values.push_back(VersionedValue{Scalar(std::move(v)), 7});
    e.attrs.put(Attr{ident, schema}, std::move(m));
    return *this;
  }
  EntityBuilderT& ref(const std::string& ident, int32_t schema, const std::string& target) {
    e.attrs.put(Attr{ident, schema}, One{VersionedValue{EntityRef{UID::fromString(target)}, 7}});
    return *this;
  }
  EntityBuilderT& key(const std::string& storage) {
    e.attrs.put(Attr{Durable().StorageKeyAttr.ident(), 4}, One{VersionedValue{Scalar(StorageKey(storage).toJson()), 0}});
    return *this;
  }
  // Lets a finished chain stand directly in a snapshot's entity list; it copies, so the builder
  // can be used further.
  operator DurableEntity() const { return e; }  // NOLINT
};
using E = EntityBuilderT;

// An id function numbering UIDs in the order asked.
struct Counter {
  std::map<std::string, EID> ids;
  std::vector<std::string> asked;
  EidOfUid fn() {
    // Captures this, so the Counter has to outlive the function it returns.
    return [this](const UID& uid) {
      asked.push_back(uid.toString());
      // ids.size() is read before the insertion, so the first uid gets 1000 and the second 1001.
      // For a uid seen before, emplace changes nothing and the earlier id is returned.
      auto [it, _] = ids.emplace(uid.toString(), MakeEid(1, 1000 + static_cast<int32_t>(ids.size())));
      return it->second;
    };
  }
};

template <class F>
auto InMut(const std::shared_ptr<const DB>& db, F&& f) {
  return RunChange(db, [&](const ChangeScope& s) { f(s.context()); });
}

TEST(PrepareSnapshot, EmptySnapshotPreparesNothing) {
  InMut(DurableDb(), [](DbContext& c) {
    Counter ids;
    const auto local = DurableSnapshotFuncs::prepareSnapshot(c, DurableSnapshot::empty(), ids.fn());
    EXPECT_TRUE(local.entities.empty() && local.unknownAttributes.empty() && local.unknownEntityTypes.empty());
  });
}

TEST(PrepareSnapshot, IdsAreAskedEntityFirstThenReferencesAndTypesAreMemoized) {
  const auto& a = AccountType::get();
  const DurableSnapshot snapshot{{E("p1", "demo.Project").ref("demo.Project/owner", 0x62, "a1").scalar("demo.Project/title", 64, "t"),
                                  E("a1").scalar("demo.Account/name", 64, "ann"), E("a2").scalar("demo.Account/name", 64, "bob")}};
  InMut(DurableDb(), [&](DbContext& c) {
    Counter ids;
    const auto local = DurableSnapshotFuncs::prepareSnapshot(c, snapshot, ids.fn());
    // p1 asks for itself and then for its owner a1; a1 is asked for again at its own turn. The id
    // function must therefore give the same id for the same uid, or the owner would point at
    // nobody.
    EXPECT_EQ(ids.asked, (std::vector<std::string>{"p1", "a1", "a1", "a2"}));
    // One entry per entity, not per type: both accounts name the type, and both entries carry the
    // id that the database already has for it.
    ASSERT_EQ(local.unknownEntityTypes.size(), 3u);
    EXPECT_EQ(local.unknownEntityTypes[1]->eid, a.eid());
    EXPECT_EQ(local.unknownEntityTypes[2]->eid, a.eid());
    EXPECT_TRUE(local.unknownAttributes.empty());
    ASSERT_EQ(local.entities.size(), 3u);
    EXPECT_EQ(local.entities[1].entityTypeEid, a.eid());
    // The owner reference resolves to the id given to a1; the type value to the type's id.
    EXPECT_TRUE(local.entities[0].attrs[1].value == Value(ids.ids["a1"]));
    EXPECT_TRUE(local.entities[0].attrs[0].value == Value(ProjectType::get().eid()));
    EXPECT_EQ(local.entities[0].attrs[1].tx, 7);
  });
}

TEST(PrepareSnapshot, TypeKeysAndTheirFailures) {
  const int32_t typeSchema = builtin::EntityTypeAttr().schema().value;
  struct Case {
    const char* name;
    DurableEntity entity;
    std::string failure;  // empty: prepares
  };
  // The type is found by the whole key, ident and schema. The legacy ident TYPE is accepted with
  // the type attribute's schema, while an Entity/type key with schema 0 counts as no type at all.
  const std::vector<Case> cases = {
      {"legacy key", E("x", "demo.Account", Attr{"TYPE", typeSchema}), ""},
      {"no type", E("x", ""), " has no type attribute"},
      {"type key with another schema", E("x", "demo.Account", Attr{"Entity/type", 0}), " has no type attribute"},
      {"type that is a scalar", E("x", "").scalar(DurableSnapshotFuncs::typeKey().ident, typeSchema, "demo.Account"),
       "not a single entity type reference"},
      {"reference to a uid that no entity carries", E("x").ref("demo.Account/tags", 0, "y"), ""},
  };
  for (const auto& c : cases) {
    InMut(DurableDb(), [&](DbContext& ctx) {
      Counter ids;
      const std::string message = MessageOf([&] { DurableSnapshotFuncs::prepareSnapshot(ctx, DurableSnapshot{{c.entity}}, ids.fn()); });
      if (c.failure.empty()) {
        EXPECT_EQ(message, "<no failure>") << c.name;
      } else {
        EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
      }
    });
  }
  DurableEntity typed = E("x");
  // demo.Project is registered in the database, yet no entity of this snapshot has it as its type,
  // and preparation fails. A snapshot that names a type as a value needs an entity of that type as
  // well, which is why the large type test further down carries a project along.
  typed.attrs.put(Attr{"demo.Project/owner", 0x62}, One{VersionedValue{EntityTypeRef{"demo.Project"}, 0}});
  InMut(DurableDb(), [&](DbContext& ctx) {
    Counter ids;
    EXPECT_EQ(MessageOf([&] { DurableSnapshotFuncs::prepareSnapshot(ctx, DurableSnapshot{{typed}}, ids.fn()); }),
              "entity type should have already been registered");
  });
}

TEST(PrepareSnapshot, UnknownAttributesStayJsonAndBadScalarsBecomeProblems) {
  // Three attributes with three outcomes: one that the database does not know, one whose value the
  // serializer rejects, and one with an empty list.
  const DurableSnapshot snapshot{{E("x").scalar("demo.Gone/old", 0, nlohmann::json{{"k", 1}}).scalar("demo.Account/age", 0, "not a number")
                                      .many("demo.Account/tags", 1, {})}};
  InMut(DurableDb(), [&](DbContext& c) {
    Counter ids;
    const auto local = DurableSnapshotFuncs::prepareSnapshot(c, snapshot, ids.fn());
    ASSERT_EQ(local.unknownAttributes.size(), 1u);
    ASSERT_EQ(local.entities[0].attrs.size(), 3u);  // type, old, age; the empty list adds nothing
    EXPECT_TRUE(local.entities[0].attrs[1].value == JsonElement::of({{"k", 1}}));
    // The failed decode does not stop preparation. It travels as an object value in the place of
    // the age, so that the restore can report it and retract the entity afterwards.
    const auto* problem = local.entities[0].attrs[2].value.Get<Value::Object>();
    ASSERT_TRUE(problem);
    EXPECT_TRUE(dynamic_cast<const DeserializationProblemException*>(problem->get()));
    // The type lists every stored attribute and the two of Durable.
    EXPECT_EQ(local.unknownEntityTypes[0]->eid, AccountType::get().eid());
  });
}

// A value compared by identity: two decodes of the same JSON give two unequal values.
class Token final : public ValueObject {};
struct Box final : Entity {
  EID id;
  explicit Box(EID e) : id(e) {}
  EID eid() const override { return id; }
};
// Reading makes a new Token on each call whatever the JSON, so the number of distinct pointers
// shows how often a value was decoded.
class TokenSerializer final : public quill::util::serialization::Serializer<std::shared_ptr<const Token>> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override { return {"demo.Token", "CLASS"}; }
  void Serialize(nlohmann::json& out, const std::shared_ptr<const Token>&) const override { out = "token"; }
  std::shared_ptr<const Token> Deserialize(const nlohmann::json&) const override { return std::make_shared<Token>(); }
};
class BoxType final : public DurableEntityType {
 public:
  BoxType() : DurableEntityType("demo.Box", "demo", ReifyAs<Box>()) {}
  const OptionalAttr<std::shared_ptr<const Token>>& token =
      optionalValue<std::shared_ptr<const Token>>("token", std::make_shared<TokenSerializer>());
  static const BoxType& get() {
    static const auto* t = new BoxType();
    return *t;
  }
};

// Entities holding the same JSON under a key: a value whose decodes compare equal is decoded once and
// shared; one compared by identity, and JSON that only compares equal (1 and 1.0), decode anew.
TEST(PrepareSnapshot, RepeatedScalarsAreSharedOnlyWhenTheirDecodesAreEqual) {
  // BoxType is not part of DurableDb, so it is registered in a database of this test's own;
  // otherwise the token would be an unknown attribute and stay JSON.
  const auto db = RunChange(DurableDb(), [](const ChangeScope& s) { s.register_(BoxType::get()); }).dbAfter;
  // nlohmann::json compares 1 with 1.0, 0.0 with -0.0 and 2u with 2 as equal, though they differ
  // in type or in printed form. Runs of the same number come before 1.0 and -0.0, so that sharing
  // can already be under way when the lookalike arrives.
  const std::vector<nlohmann::json> numbers = {1, 1, 1, 1.0, 0.0, 0.0, 0.0, -0.0, 2u, 2};
  DurableSnapshot snapshot;
  for (size_t i = 0; i < numbers.size(); ++i) {
    snapshot.entities.push_back(E("b" + std::to_string(i), "demo.Box")
                                    .key("velmorad")
                                    .scalar("demo.Box/token", 0, "token")
                                    .scalar("demo.Gone/number", 0, numbers[i]));
  }
  InMut(db, [&](DbContext& c) {
    Counter ids;
    const auto local = DurableSnapshotFuncs::prepareSnapshot(c, snapshot, ids.fn());
    ASSERT_EQ(local.entities.size(), numbers.size());
    // Finds an entity's value by ident. demo.Gone/number is the one ident here that the database
    // does not know, so its id is taken from the first unknown attribute.
    auto valueOf = [&](size_t entity, const std::string& ident) -> const Value& {
      const auto attribute = DBUtilFuncs::attributeByIdent(*c.impl(), ident);
      const Attribute a = attribute ? *attribute : Attribute(local.unknownAttributes.at(0)->eid);
      for (const auto& t : local.entities[entity].attrs) {
        if (t.attribute == a) return t.value;
      }
      throw std::runtime_error("no " + ident);
    };
    // Addresses of the decoded objects. local keeps the objects alive throughout, so two equal
    // addresses mean one shared object.
    std::set<const ValueObject*> keys, tokens;
    for (size_t i = 0; i < numbers.size(); ++i) {
      const Value& key = valueOf(i, Durable().StorageKeyAttr.ident());
      EXPECT_TRUE(key == Value(Value::Object(StorageKey::of("velmorad")))) << i;
      keys.insert(key.Get<Value::Object>()->get());
      tokens.insert(valueOf(i, "demo.Box/token").Get<Value::Object>()->get());
      const auto* number = dynamic_cast<const JsonElement*>(valueOf(i, "demo.Gone/number").Get<Value::Object>()->get());
      ASSERT_TRUE(number) << i;
      // Equality of the JSON would not do, as 1 == 1.0 holds; type and printed text must both
      // match what was stored.
      EXPECT_EQ(number->json().type(), numbers[i].type()) << i;
      EXPECT_EQ(number->json().dump(), numbers[i].dump()) << i;
    }
    // Fewer than ten keys show that sharing took place; how many decodes come before it is left
    // open. Ten tokens show that it did not for values compared by identity.
    EXPECT_LT(keys.size(), numbers.size());
    EXPECT_EQ(tokens.size(), numbers.size());
  });
}

// Ids are given in snapshot order, an entity referred to before its turn included (a2 here).
TEST(ApplyWithPartitions, FreshIdsOfTheChosenPartitionAndReferencesShareThem) {
  RecordingFactory::get();
  const DurableSnapshot snapshot{{E("p1", "demo.Project").ref("demo.Project/owner", 0x62, "a2").scalar("demo.Project/title", 64, "t"),
                                  E("a1").scalar("demo.Account/name", 64, "ann"),
                                  E("a2").scalar("demo.Account/name", 64, "bob")}};
  std::optional<EID> p1, a1, a2, owner;
  auto db = RunChange(DurableDb(), [&](const ChangeScope& s) {
              // Draws one id of partition 2 to learn where its counter stands: the next three
              // fresh ids are before + 1 to before + 3. Nothing else may draw from that partition
              // in between.
              const EID before = impl::EidGen::freshEID(2);
              StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), snapshot, [](const UID&) { return 2; });
              p1 = DBUtilFuncs::lookupOne(s.context(), Durable().Id.attr(), Value("p1"));
              a1 = DBUtilFuncs::lookupOne(s.context(), Durable().Id.attr(), Value("a1"));
              a2 = DBUtilFuncs::lookupOne(s.context(), Durable().Id.attr(), Value("a2"));
              // p1 refers to a2 before a1 has had its turn, yet a1 gets before + 2 and a2 before +
              // 3: a reference does not pull its target's id forward.
              EXPECT_EQ(*p1, before + 1);
              EXPECT_EQ(*a1, before + 2);
              EXPECT_EQ(*a2, before + 3);
            }).dbAfter;
  owner = DBUtilFuncs::getOne(*db, *p1, ProjectType::get().owner.attr())->AsInt();
  EXPECT_EQ(owner, a2);
  EXPECT_EQ(PartitionOf(*a1), 2);
}

// A type and an unknown attribute are named once per entity that uses them; the type ends up listing
// every attribute any of its entities held, and each attribute is created once.
TEST(ApplyWithPartitions, ATypeNamedByManyEntitiesListsTheAttributesOfAll) {
  RecordingFactory::get();
  // The database knows neither demo.Gone nor its attributes, so both are made from the snapshot.
  // g1 brings a, g2 brings b and all three bring shared, so no single entity names the whole list.
  const DurableSnapshot snapshot{{E("g1", "demo.Gone").scalar("demo.Gone/a", 0, 1).scalar("demo.Gone/shared", 0, 1),
                                  E("g2", "demo.Gone").scalar("demo.Gone/b", 0, 2).scalar("demo.Gone/shared", 0, 2),
                                  E("g3", "demo.Gone").scalar("demo.Gone/shared", 0, 3)}};
  auto db = RunChange(DurableDb(), [&](const ChangeScope& s) {
              StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), snapshot, [](const UID&) { return 1; });
            }).dbAfter;
  // Gives the id that belongs to this ident in the schema partition, the one the restore
  // registered the type under.
  const EID type = impl::EidGen::memoizedEID(SchemaPart, "demo.Gone");
  std::vector<EID> possible;
  for (const auto& d : db->query(query::GetMany{type, EntityType::PossibleAttributes().attr()})) possible.push_back(d.value.Int());
  for (const char* ident : {"demo.Gone/a", "demo.Gone/b", "demo.Gone/shared"}) {
    const auto attribute = DBUtilFuncs::attributeByIdent(*db, ident);
    ASSERT_TRUE(attribute) << ident;
    EXPECT_EQ(std::count(possible.begin(), possible.end(), attribute->eid()), 1) << ident;
    // shared has a datom for each of g1, g2 and g3; a and b have one each.
    EXPECT_EQ(db->query(query::Column{*attribute, AllParts()}).size(), std::string(ident) == "demo.Gone/shared" ? 3u : 1u) << ident;
  }
  // Listed although no entity here has a storage key: a type made from a snapshot gets Durable's
  // attributes as well.
  for (const Attribute a : {Durable().Id.attr(), Durable().StorageKeyAttr.attr()}) {
    EXPECT_EQ(std::count(possible.begin(), possible.end(), a.eid()), 1);
  }
  for (const char* uid : {"g1", "g2", "g3"}) {
    const auto eid = DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value(uid));
    ASSERT_TRUE(eid) << uid;
    EXPECT_EQ(DBUtilFuncs::entityType(*db, *eid), type) << uid;
  }
}

// With conflicts to tell of as well, those of the entities after the failing one are told of first.
TEST(ApplyWithPartitions, PartitionOutOfRangeFailsTheChange) {
  const DurableSnapshot snapshot{{E("a1").scalar("demo.Account/name", 64, "ann"), E("a2").scalar("demo.Account/name", 64, "bob"),
                                  E("a2").scalar("demo.Account/name", 64, "dup")}};
  const auto partition = [](const UID& uid) { return uid.toString() == "a1" ? 5 : 1; };
  for (const bool withConflicts : {false, true}) {
    SCOPED_TRACE(withConflicts ? "with conflicts" : "without");
    std::vector<std::string> told;
    const SnapshotConflicts conflicts{[&](const DurableEntity& e) { told.push_back("held " + e.uid.toString()); },
                                      [&](const DurableEntity& e) { told.push_back("repeated " + e.uid.toString()); },
                                      [&](const DurableEntity& e, const Attr&, const UID&) { told.push_back("dangling " + e.uid.toString()); }};
    const auto message = MessageOf([&] {
      RunChange(DurableDb(), [&](const ChangeScope& s) {
        StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), snapshot, partition, false,
                                                         withConflicts ? &conflicts : nullptr);
      });
    });
    // The failure leaves the change as an exception, so there is no dbAfter with part of the
    // snapshot in it.
    EXPECT_NE(message.find("out of bounds for length 5"), std::string::npos) << message;
    EXPECT_EQ(told, withConflicts ? std::vector<std::string>{"repeated a2"} : std::vector<std::string>{});
  }
}

TEST(ApplyWithPartitions, ProblemsAreReportedAndTheirEntitiesRetracted) {
  auto& log = RecordingFactory::get();
  log.take();
  // bad: a value that does not decode and no name (required); none: no name; good: whole.
  const DurableSnapshot snapshot{{E("bad").scalar("demo.Account/age", 0, "x"), E("none"),
                                  E("good").scalar("demo.Account/name", 64, "ann").many("demo.Account/tags", 1, {"a", "b"})}};
  auto db = RunChange(DurableDb(), [&](const ChangeScope& s) {
              StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), snapshot, [](const UID&) { return 1; });
            }).dbAfter;
  // The uid went with the retracted entity, so a lookup by it finds nothing.
  for (const char* gone : {"bad", "none"}) EXPECT_FALSE(DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value(gone))) << gone;
  const auto good = DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value("good"));
  ASSERT_TRUE(good);
  EXPECT_EQ(db->query(query::GetMany{*good, AccountType::get().tags.attr()}).size(), 2u);

  std::vector<std::string> errors;
  for (const auto& line : log.take()) {
    if (line.logger == "Storage" && line.level == "ERROR") errors.push_back(line.message);
  }
  // One message for the age of bad and a single one for both entities without a name. bad figures
  // in both, as its two problems are found separately.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Got serialization exception, datom: ", 0), 0u) << errors[0];
  // The newline at the end of the header is one of the two counted below; the other stands between
  // the two entity lines, and none follows the last.
  const std::string header = "Retracting entities missing required attributes\n";
  EXPECT_EQ(errors[1].rfind(header, 0), 0u);
  // Both name-less entities are listed, one line each.
  EXPECT_EQ(std::count(errors[1].begin(), errors[1].end(), '\n'), 2);
  EXPECT_NE(errors[1].find("is required for entity"), std::string::npos);
}

// A value that an earlier mapping could not convert, under an attribute the snapshot names, is reported
// and its entity retracted with the snapshot's own problems.
TEST(ApplyWithPartitions, ProblemsAlreadyHeldUnderTheSnapshotsAttributesAreReportedToo) {
  auto& log = RecordingFactory::get();
  const Attribute age = AccountType::get().age.attr();
  auto db = RunChange(DurableDb(), [&](const ChangeScope& s) {
              const auto old = NewAccount(s, "old", "old1", nullptr);
              // A valid age at first; the mapping below throws on it, which does not fail the
              // change but leaves a problem in the value's place.
              DBUtilFuncs::add(s.context(), old->eid(), age, Value(int64_t{3}));
              DBUtilFuncs::mutate(s.context(), std::make_shared<MapAttribute>(age, Fn<Value(const Value&)>([](const Value&) -> Value {
                                                                                 throw quill::util::Error("no age");
                                                                               })));
            }).dbAfter;
  log.take();
  // old1 is not in the snapshot. It is found because the snapshot's entities name age, the
  // attribute its problem sits under.
  const DurableSnapshot snapshot{{E("bad").scalar("demo.Account/name", 64, "b").scalar("demo.Account/age", 0, "x"),
                                  E("good").scalar("demo.Account/name", 64, "g").scalar("demo.Account/age", 0, 4)}};
  db = RunChange(db, [&](const ChangeScope& s) {
         StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), snapshot, [](const UID&) { return 1; }, true);
       }).dbAfter;
  for (const char* gone : {"old1", "bad"}) EXPECT_FALSE(DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value(gone))) << gone;
  EXPECT_TRUE(DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value("good")));
  size_t reported = 0;
  for (const auto& line : log.take()) {
    if (line.logger == "Storage" && line.message.rfind("Got serialization exception, datom: ", 0) == 0) ++reported;
  }
  // One for old1, held from before, and one for the age of bad; good decodes.
  EXPECT_EQ(reported, 2u);
}

// Left out for what the database or an earlier entity holds, each told of in snapshot order; what
// stays resolves references to the entity kept for a uid, the database's or the snapshot's first.
TEST(ApplyWithPartitions, ConflictsAreLeftOutAndToldOfWhileTheRestResolves) {
  RecordingFactory::get();
  // The database's own holder of the uid held, named Old to tell it from the snapshot's New.
  const auto db = RunChange(DurableDb(), [](const ChangeScope& s) { NewAccount(s, "Old", "held", nullptr); }).dbAfter;
  const int32_t refMany = Schema::kRef | Schema::kMany;
  // Along with held, the second a1 is left out. p1 keeps its required owner and loses an optional
  // reviewer, p2 points at the database's entity, and p3 loses its required owner.
  const DurableSnapshot snapshot{{E("held").scalar("demo.Account/name", 64, "New"), E("a1").scalar("demo.Account/name", 64, "ann"),
                                  E("a1").scalar("demo.Account/name", 64, "dup"),
                                  E("p1", "demo.Project").scalar("demo.Project/title", 64, "t").ref("demo.Project/owner", 0x62, "a1")
                                      .ref("demo.Project/reviewer", 2, "nobody"),
                                  E("p2", "demo.Project").scalar("demo.Project/title", 64, "t").ref("demo.Project/owner", 0x62, "held"),
                                  E("p3", "demo.Project").scalar("demo.Project/title", 64, "t").ref("demo.Project/owner", 0x62, "gone")}};
  DurableEntity linked = E("l1", "demo.Gone");
  Many links;
  // One list with a target from the snapshot, one that nobody holds and one from the database:
  // just the middle one may go.
  for (const char* target : {"a1", "nowhere", "held"}) links.values.push_back(VersionedValue{EntityRef{UID::fromString(target)}, 0});
  linked.attrs.put(Attr{"demo.Gone/links", refMany}, std::move(links));
  DurableSnapshot all = snapshot;
  all.entities.push_back(linked);

  std::vector<std::string> told;
  const SnapshotConflicts conflicts{[&](const DurableEntity& e) { told.push_back("held " + e.uid.toString()); },
                                    [&](const DurableEntity& e) { told.push_back("repeated " + e.uid.toString()); },
                                    [&](const DurableEntity& e, const Attr& key, const UID& target) {
                                      told.push_back("dangling " + e.uid.toString() + " " + key.ident + " " + target.toString());
                                    }};
  const auto after = RunChange(db, [&](const ChangeScope& s) {
                       // matchExisting makes p2 and l1 resolve held to the database's entity. The
                       // rule that no snapshot entity may carry a held uid is kept by the
                       // conflicts, which leave such an entity out.
                       StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), all, [](const UID&) { return 1; }, true, &conflicts);
                     }).dbAfter;
  EXPECT_EQ(told, (std::vector<std::string>{"held held", "repeated a1", "dangling p1 demo.Project/reviewer nobody",
                                            "dangling p3 demo.Project/owner gone", "dangling l1 demo.Gone/links nowhere"}));
  const auto byUid = [&](const char* uid) { return DBUtilFuncs::lookupOne(*after, Durable().Id.attr(), Value(uid)); };
  const auto& account = AccountType::get();
  const auto& project = ProjectType::get();
  // Still Old and ann: neither the snapshot's held nor the second a1 wrote over the entity that
  // had the uid first.
  EXPECT_EQ(DBUtilFuncs::getOne(*after, *byUid("held"), account.name.attr()), Value("Old"));
  EXPECT_EQ(DBUtilFuncs::getOne(*after, *byUid("a1"), account.name.attr()), Value("ann"));
  EXPECT_EQ(DBUtilFuncs::getOne(*after, *byUid("p1"), project.owner.attr())->AsInt(), byUid("a1"));
  EXPECT_FALSE(DBUtilFuncs::getOne(*after, *byUid("p1"), project.reviewer.attr()));
  EXPECT_EQ(DBUtilFuncs::getOne(*after, *byUid("p2"), project.owner.attr())->AsInt(), byUid("held"));
  // Its only owner was dangling: the entity lacks a required value and is retracted.
  EXPECT_FALSE(byUid("p3"));
  for (const char* nobody : {"nobody", "gone", "nowhere"}) EXPECT_FALSE(byUid(nobody)) << nobody;
  const auto linksAttr = DBUtilFuncs::attributeByIdent(*after, "demo.Gone/links");
  ASSERT_TRUE(linksAttr);
  std::vector<EID> targets;
  for (const auto& d : after->query(query::GetMany{*byUid("l1"), *linksAttr})) targets.push_back(d.value.Int());
  std::sort(targets.begin(), targets.end());
  std::vector<EID> expected{*byUid("a1"), *byUid("held")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
}

// A snapshot large enough to be applied attribute by attribute: projects listed before the accounts
// they point at, one value that does not decode and one account without its required name. Every
// entity ends with its own values under its own type, all values in one transaction, and the two
// faulty entities retracted; the same when the restore takes the snapshot, which it then empties.
void ExpectLargeSnapshotApplied(bool taken);

TEST(ApplyWithPartitions, ALargeSnapshotIsAppliedWholeWithEachValueInItsPlace) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "read");
    ExpectLargeSnapshotApplied(taken);
  }
}

// A function of its own, since a failed ASSERT returns from the function it is in: the other way
// of passing the snapshot is then still tried.
void ExpectLargeSnapshotApplied(bool taken) {
  auto& log = RecordingFactory::get();
  constexpr int kAccounts = 12000;
  constexpr int kProjects = 6000;
  const auto account = [](int i) { return "a" + std::to_string(i); };
  const auto project = [](int i) { return "p" + std::to_string(i); };
  DurableSnapshot snapshot;
  for (int i = 0; i < kProjects; ++i) {
    // Project i belongs to account 2i, so p5999 has a11998. Owners have even numbers, which keeps
    // the two faulty accounts, 17 and 33, from being anybody's owner; retracting them takes no
    // project along.
    snapshot.entities.push_back(E(project(i), "demo.Project")
                                    .scalar("demo.Project/title", 64, "title " + std::to_string(i))
                                    .ref("demo.Project/owner", 0x62, account(i * 2)));
  }
  for (int i = 0; i < kAccounts; ++i) {
    E e(account(i));
    // a17 goes without its required name; a33 below gets an age that does not decode.
    if (i != 17) e.scalar("demo.Account/name", 64, "name " + std::to_string(i));
    e.many("demo.Account/tags", 1, {"t" + std::to_string(i % 7), "u" + std::to_string(i)});
    e.scalar("demo.Account/age", 0, i == 33 ? nlohmann::json("x") : nlohmann::json(i));
    snapshot.entities.push_back(e.key("velmorad"));
  }
  log.take();
  auto db = RunChange(DurableDb(), [&](const ChangeScope& s) {
              const auto partition = [](const UID&) { return 1; };
              if (taken) {
                StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), std::move(snapshot), partition);
              } else {
                StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), snapshot, partition);
              }
            }).dbAfter;
  EXPECT_EQ(snapshot.entities.size(), taken ? 0u : size_t{kAccounts + kProjects});
  const auto& a = AccountType::get();
  const auto& p = ProjectType::get();
  const auto eidOf = [&](const std::string& uid) { return DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value(uid)); };
  // Filled by valuesOf as a side effect, so the size is checked after both loops. The type and the
  // owner are read by other calls and do not count.
  std::set<TX> txs;
  const auto valuesOf = [&](EID eid, Attribute attribute) {
    std::set<std::string> texts;
    for (const auto& d : db->query(query::GetMany{eid, attribute})) {
      texts.insert(d.value.Text());
      txs.insert(d.tx);
    }
    return texts;
  };
  for (int i = 0; i < kAccounts; ++i) {
    const auto eid = eidOf(account(i));
    if (i == 17 || i == 33) {
      EXPECT_FALSE(eid) << account(i);
      continue;
    }
    ASSERT_TRUE(eid) << account(i);
    ASSERT_EQ(DBUtilFuncs::entityType(*db, *eid), a.eid()) << account(i);
    ASSERT_EQ(valuesOf(*eid, a.name.attr()), (std::set<std::string>{Value("name " + std::to_string(i)).Text()})) << account(i);
    ASSERT_EQ(valuesOf(*eid, a.tags.attr()),
              (std::set<std::string>{Value("t" + std::to_string(i % 7)).Text(), Value("u" + std::to_string(i)).Text()}))
        << account(i);
    ASSERT_EQ(valuesOf(*eid, a.age.attr()), (std::set<std::string>{Value(int64_t{i}).Text()})) << account(i);
  }
  for (int i = 0; i < kProjects; ++i) {
    const auto eid = eidOf(project(i));
    ASSERT_TRUE(eid) << project(i);
    ASSERT_EQ(DBUtilFuncs::entityType(*db, *eid), p.eid()) << project(i);
    ASSERT_EQ(valuesOf(*eid, p.title.attr()), (std::set<std::string>{Value("title " + std::to_string(i)).Text()}));
    const auto owner = DBUtilFuncs::getOne(*db, *eid, p.owner.attr());
    ASSERT_TRUE(owner) << project(i);
    ASSERT_EQ(owner->AsInt(), eidOf(account(i * 2))) << project(i);
  }
  EXPECT_EQ(txs.size(), 1u);
  size_t errors = 0;
  // The comparison yields 0 or 1, which makes the sum a count. Two come out: the age of a33 and
  // one message for entities without required values, here a17.
  for (const auto& line : log.take()) errors += line.logger == "Storage" && line.level == "ERROR";
  EXPECT_EQ(errors, 2u);
}

// The types that entities end with, applied among many others (attribute by attribute) and alone: an
// entity that names a second type under the legacy key as well as its own type (both kept: the type
// each entity is created with is asserted again only when it is the one named) and plain entities.
TEST(ApplyWithPartitions, ALargeSnapshotGivesEachEntityTheTypeItGetsAlone) {
  RecordingFactory::get();
  const int32_t typeSchema = builtin::EntityTypeAttr().schema().value;
  // E sets demo.Account under the current key and this adds demo.Project under the legacy one. The
  // keys differ, so both stay in attrs.
  const auto twoTypes = [&](const std::string& uid) {
    DurableEntity e = E(uid).scalar("demo.Account/name", 64, "n");
    e.attrs.put(Attr{"TYPE", typeSchema}, One{VersionedValue{EntityTypeRef{"demo.Project"}, 0}});
    return e;
  };
  const DurableEntity project = E("p0", "demo.Project");  // the second type is one the snapshot registers
  DurableSnapshot large{{project}};
  for (int i = 0; i < 24000; ++i) {  // three values each: more than are applied in one go
    // Picks i = 1, 5001, 10001, 15001 and 20001, so entities with two types are spread over the
    // large snapshot instead of sitting at one end.
    if (i % 5000 == 1) {
      large.entities.push_back(twoTypes("both" + std::to_string(i)));
    } else {
      large.entities.push_back(E("a" + std::to_string(i)).scalar("demo.Account/name", 64, "n").scalar("demo.Account/age", 0, i));
    }
  }
  // Restores on top of DurableDb afresh each time and reads the types back by uid; an entity that
  // did not come through gives nullopt, which the ASSERT below catches for the uids it looks at.
  const auto typesOf = [](const DurableSnapshot& snapshot) {
    const auto db = RunChange(DurableDb(), [&](const ChangeScope& s) {
                      StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), snapshot, [](const UID&) { return 1; });
                    }).dbAfter;
    std::map<std::string, std::optional<EID>> types;
    for (const auto& entity : snapshot.entities) {
      const auto eid = DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value(entity.uid.toString()));
      types[entity.uid.toString()] = eid ? DBUtilFuncs::entityType(*db, *eid) : std::nullopt;
    }
    return types;
  };
  const auto together = typesOf(large);
  for (const std::string uid : {"both1", "both5001", "a0", "a2", "a23999"}) {
    const auto own = std::find_if(large.entities.begin(), large.entities.end(),
                                  [&](const DurableEntity& e) { return e.uid.toString() == uid; });
    // project goes along because preparing an entity that names demo.Project as its second type
    // fails when no entity of the snapshot has that type.
    const auto alone = typesOf(DurableSnapshot{{project, *own}});
    ASSERT_TRUE(together.at(uid)) << uid;
    EXPECT_EQ(together.at(uid), alone.at(uid)) << uid;
  }
  // Agreement alone would also hold if both restores were wrong the same way, so one type is
  // checked against the schema.
  EXPECT_EQ(together.at("a0"), AccountType::get().eid());
}

// Prepared in the large snapshot, an entity lists the values it lists prepared alone, in its order.
TEST(PrepareSnapshot, ALargeSnapshotListsEachEntitysValuesInItsOrder) {
  DurableSnapshot snapshot;
  for (int i = 0; i < 20000; ++i) {
    snapshot.entities.push_back(E("a" + std::to_string(i))
                                    .many("demo.Account/tags", 1, {"t" + std::to_string(i)})
                                    .scalar("demo.Account/name", 64, "n" + std::to_string(i))
                                    .scalar("demo.Account/age", 0, i));
  }
  InMut(DurableDb(), [&](DbContext& c) {
    // One Counter for both preparations, so that a997 gets the same id in the whole snapshot and
    // alone. With separate ones it would be numbered 1997 in the first and 1000 in the second, and
    // the entities could not be compared.
    Counter ids;
    const auto whole = DurableSnapshotFuncs::prepareSnapshot(c, snapshot, ids.fn());
    ASSERT_EQ(whole.entities.size(), snapshot.entities.size());
    // Steps of 997 check 21 entities, from a0 to a19940, as preparing all 20000 one by one would
    // cost far more.
    for (size_t i = 0; i < snapshot.entities.size(); i += 997) {
      const auto alone = DurableSnapshotFuncs::prepareSnapshot(c, DurableSnapshot{{snapshot.entities[i]}}, ids.fn());
      ASSERT_EQ(alone.entities.size(), 1u);
      // Compares whole entities, so the order of the values counts as well as the values.
      EXPECT_EQ(whole.entities[i], alone.entities[0]) << i;
    }
  });
}

}  // namespace
}  // namespace quill::kernel::testing
