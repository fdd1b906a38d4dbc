// Instructions: what each expands into against a database, their failures, and the records' own
// equality, hash and text.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/create_entities.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/tests/test_schema.h"

#include <gtest/gtest.h>

namespace {

using namespace tendrildb;
using namespace tendrildb::testing;

// Short access to the Person schema, from which the tests below take attributes and the type's own
// eid.
const PersonType& P() { return PersonType::get(); }

// Runs f inside a change on a database with one person, "ada".
void WithAda(const std::function<void(const ChangeScope&, const EntityPtr&)>& f) {
  // f runs inside the change callback, so its expectations see ada through s.context() while the
  // change is still open. That is what lets a test both expand an instruction and apply one in the
  // same body.
  RunChange(SchemaDb(), [&](const ChangeScope& s) {
    const auto ada = P().new_(s, [](EntityBuilder::Target& t) {
      t.set(P().name, "ada");
      // Three tags and no nick: later tests count on both. Retracting tags must give three ops and
      // retracting nick none, and mapping tags must give three pairs of ops.
      t.set(P().tags, {"x", "y", "z"});
    });
    f(s, ada);
  });
}

// Nothing here goes through mutate: expand returns the ops without applying them, so ada keeps her
// first state, the ids of missing entities stay missing, and later checks can use the same context
// without regard to earlier ones.
TEST(Expansions, AddAndCreateEntity) {
  WithAda([](const ChangeScope& s, const EntityPtr& ada) {
    DbContext& ctx = s.context();
    // No entity is created under this id in this test. Its number is part of the expected
    // messages, so they are built with std::to_string rather than written out.
    const EID missing = MakeEid(1, 66666);
    const Attribute nick = P().nick.attr(), name = P().name.attr(), friend_ = P().friend_.attr();
    // Add does not look at existing values: one assertion, no retraction.
    EXPECT_EQ(Add(ada->eid(), name, Value("bea"), 1).expand(ctx).ops, (std::vector<Op>{op::Assert{ada->eid(), name, Value("bea")}}));
    // A reference from ada to herself passes the existence check, and the check adds no op of its
    // own.
    EXPECT_EQ(Add(ada->eid(), friend_, Value(ada->eid()), 1).expand(ctx).ops.size(), 1u);
    struct Case {
      const char* what;
      std::shared_ptr<const Instruction> instruction;
      std::string text;
    };
    // Each row pairs an instruction with the exact message its expansion must raise. An attribute
    // without an ident is shown as null. In the AddAll rows a good value comes first, so the
    // failure must be found at a later position. The row with ada's eid + 256 uses an id with the
    // same low eight bits as hers, so a lookup that compared those bits alone would wrongly take
    // it as found. In the composite row the Add names the entity its sibling creates, and still
    // fails.
    const Case failures[] = {
        {"Add to a missing entity", std::make_shared<Add>(missing, nick, Value("n"), 1),
         "Access to attribute test.Person/nick of non-existing entity " + std::to_string(missing)},
        {"Add of a reference to a missing entity", std::make_shared<Add>(ada->eid(), friend_, Value(missing), 1),
         "Trying to set reference test.Person/friend to non-existing entity " + std::to_string(missing)},
        {"Add of an attribute without an ident", std::make_shared<Add>(missing, Attribute::Make(999998, Schema(0)), Value(1), 1),
         "Access to attribute null of non-existing entity " + std::to_string(missing)},
        {"Add of a reference that is not an entity id", std::make_shared<Add>(ada->eid(), friend_, Value("ada"), 1),
         "value ada of reference attribute " + quill::records::RecordText(friend_) + " is not an entity id"},
        {"AddAll with a missing entity after a present one",
         std::make_shared<AddAll>(std::vector<EAV>{{ada->eid(), nick, Value("a")}, {missing, nick, Value("n")}}, 1),
         "Access to attribute test.Person/nick of non-existing entity " + std::to_string(missing)},
        {"AddAll with a reference to a missing entity from an entity checked before",
         std::make_shared<AddAll>(std::vector<EAV>{{ada->eid(), nick, Value("a")}, {ada->eid(), friend_, Value(missing)}}, 1),
         "Trying to set reference test.Person/friend to non-existing entity " + std::to_string(missing)},
        {"AddAll with a reference to a missing entity whose id ends as that of one found before",
         std::make_shared<AddAll>(std::vector<EAV>{{ada->eid(), friend_, Value(ada->eid())}, {ada->eid(), friend_, Value(ada->eid() + 256)}}, 1),
         "Trying to set reference test.Person/friend to non-existing entity " + std::to_string(ada->eid() + 256)},
        {"CreateEntity with a reference to a missing entity",
         std::make_shared<CreateEntity>(MakeEid(1, 66667), P().eid(), std::vector<AttrValue>{{friend_, Value(missing)}}, 1),
         "Trying to set reference test.Person/friend to non-existing entity " + std::to_string(missing)},
        {"CreateEntities with a reference to a missing entity after a good entity",
         std::make_shared<CreateEntities>(std::vector<NewEntity>{{MakeEid(1, 66672), P().eid(), {{nick, Value("n")}}},
                                                                 {MakeEid(1, 66667), P().eid(), {{friend_, Value(missing)}}}},
                                          1),
         "Trying to set reference test.Person/friend to non-existing entity " + std::to_string(missing)},
        {"a composite expands every member against the state before it",
         std::make_shared<AtomicComposite>(
             std::vector<InstructionPtr>{std::make_shared<CreateEntity>(MakeEid(1, 66668), P().eid(), std::vector<AttrValue>{}, 1),
                                         std::make_shared<Add>(MakeEid(1, 66668), nick, Value("n"), 1)},
             1),
         "Access to attribute test.Person/nick of non-existing entity " + std::to_string(MakeEid(1, 66668))},
    };
    // The expansion happens inside the lambda, because MessageOf needs to run the call that throws
    // in order to give back its text. The row's label is printed on a mismatch, since the messages
    // of several rows are alike.
    for (const auto& c : failures) EXPECT_EQ(MessageOf([&] { c.instruction->expand(ctx); }), c.text) << c.what;

    // AddAll: the assertions of its Adds, in order.
    EXPECT_EQ(AddAll({{ada->eid(), name, Value("bea")}, {ada->eid(), friend_, Value(ada->eid())}, {ada->eid(), nick, Value("n")}}, 1)
                  .expand(ctx)
                  .ops,
              (std::vector<Op>{op::Assert{ada->eid(), name, Value("bea")}, op::Assert{ada->eid(), friend_, Value(ada->eid())},
                               op::Assert{ada->eid(), nick, Value("n")}}));

    // CreateEntity: the type, the object its type makes (unless the entity has one), then the values.
    const EID fresh = MakeEid(1, 66669);
    // No entity exists under fresh, so the full set of ops is expected: the type at 0, the object
    // at 1 and nick at 2.
    const auto created = CreateEntity(fresh, P().eid(), {{nick, Value("n")}}, 1).expand(ctx).ops;
    // An ASSERT, because the lines below index up to created[2] and would read past the end of a
    // shorter list.
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0], Op(op::Assert{fresh, Entity::Type().attr(), Value(P().eid())}));
    // std::get throws if the op is another alternative, so this also checks that the object
    // arrives as a plain Assert.
    const auto& object = std::get<op::Assert>(created[1]);
    EXPECT_EQ(object.attribute, Entity::EntityObject().attr());
    // The object is made during the expansion, so there is no expected value to compare it with as
    // a whole. It is decoded back to a Person and recognised by the eid it was made for.
    EXPECT_EQ(ValueCodec<std::shared_ptr<const Person>>::from(object.value)->eid(), fresh);
    EXPECT_EQ(created[2], Op(op::Assert{fresh, nick, Value("n")}));
    // ada already has an object from new_, so the type assertion is all that is left.
    EXPECT_EQ(CreateEntity(ada->eid(), P().eid(), {}, 1).expand(ctx).ops.size(), 1u);
    // Types without an object, and the two built-in types, make no object.
    EXPECT_EQ(CreateEntity(fresh, MakeEid(0, 66670), {}, 1).expand(ctx).ops.size(), 1u);
    EXPECT_EQ(CreateEntity(fresh, EntityType::Type().eid(), {}, 1).expand(ctx).ops.size(), 1u);
    EXPECT_EQ(CreateEntity(fresh, EntityAttribute::Type().eid(), {}, 1).expand(ctx).ops.size(), 1u);
    // A composite without members is valid and expands to nothing rather than failing.
    EXPECT_TRUE(AtomicComposite({}, 1).expand(ctx).ops.empty());

    // CreateEntities: each entity as its CreateEntity, in order; each object is made for its own entity.
    const EID other = MakeEid(1, 66671);
    // The six ops are three for fresh (type, object, nick at 0 to 2), one for ada, who already has
    // an object (type at 3), and two for other, which has no values (type and object at 4 and 5).
    const auto many =
        CreateEntities({{fresh, P().eid(), {{nick, Value("n")}}}, {ada->eid(), P().eid(), {}}, {other, P().eid(), {}}}, 1)
            .expand(ctx)
            .ops;
    ASSERT_EQ(many.size(), 6u);
    // many[0] and many[2] can be compared with the single CreateEntity above. many[1] holds a
    // separately made object, so it is checked by its eid in the loop below.
    EXPECT_EQ(many[0], created[0]);
    EXPECT_EQ(many[2], created[2]);
    EXPECT_EQ(many[3], Op(op::Assert{ada->eid(), Entity::Type().attr(), Value(P().eid())}));
    EXPECT_EQ(many[4], Op(op::Assert{other, Entity::Type().attr(), Value(P().eid())}));
    // Positions of the two object assertions, each with the entity its object must belong to.
    // Swapped or shared objects would show up here as a wrong eid.
    for (const auto& [at, eid] : {std::pair(1, fresh), std::pair(5, other)}) {
      const auto& made = std::get<op::Assert>(many[at]);
      EXPECT_EQ(made.attribute, Entity::EntityObject().attr());
      EXPECT_EQ(ValueCodec<std::shared_ptr<const Person>>::from(made.value)->eid(), eid);
    }
  });
}

// A large AddAll checks the entities it names together; what it gives, and the failure it raises, are
// those of checking value by value: the first value in order that names a missing entity (here after
// another one that comes first in id order), or a reference that is not an id.
TEST(Expansions, ALargeAddAllChecksItsEntitiesTogetherAndFailsAsValueByValue) {
  WithAda([](const ChangeScope& s, const EntityPtr& ada) {
    DbContext& ctx = s.context();
    const Attribute nick = P().nick.attr(), friend_ = P().friend_.attr();
    // bob is created in the same open change, so the check for existing entities must also see
    // what this change has already added.
    const EID bob = P().new_(s, [](EntityBuilder::Target& t) { t.set(P().name, "bob"); })->eid();
    // 66656 sorts before 66666. A check that went through the ids in sorted order and reported the
    // first one missing would name missingEarlierById, while the rows below expect the one that
    // stands first in the batch.
    const EID missing = MakeEid(1, 66666), missingEarlierById = MakeEid(1, 66656);
    // Ten thousand values naming ada and bob, with the `placed` ones at their positions.
    const auto batch = [&](std::vector<std::pair<size_t, EAV>> placed) {
      std::vector<EAV> values;
      for (size_t i = 0; i < 10000; ++i) {
        // Multiples of 3 are references from bob to ada; of the rest, odd positions set nick on
        // ada and even ones on bob. So 3 is a reference, 4 is bob's nick and 5 is ada's. Both
        // roles, entity and referenced entity, therefore occur throughout the batch.
        values.push_back(i % 3 == 0 ? EAV{bob, friend_, Value(ada->eid())} : EAV{i % 2 ? ada->eid() : bob, nick, Value("n")});
      }
      // Placed values overwrite what stands at their position, so the batch keeps its 10000 values
      // and a position must be below 10000. placed is a by-value parameter, which is why its
      // values may be moved out.
      for (auto& [at, value] : placed) values[at] = std::move(value);
      return values;
    };
    // With nothing placed, every entity named exists, so this batch must expand without failure.
    const auto whole = batch({});
    const auto ops = AddAll(whole, 1).expand(ctx).ops;
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(ops.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      // ASSERT stops at the first position that differs, instead of reporting up to 10000
      // failures.
      ASSERT_EQ(ops[i], Op(op::Assert{whole[i].eid, whole[i].attr, whole[i].value})) << i;
    }
    struct Case {
      const char* what;
      std::vector<std::pair<size_t, EAV>> placed;
      std::string text;
    };
    // In the first two rows two values are bad, at 4000 and 7000, and the one at 4000 must be
    // reported, whether its fault is the entity or the reference. The last row puts its bad
    // reference at 9999, the final position, so the check has to reach the end of the batch.
    const Case failures[] = {
        {"a missing entity before a reference to one first by id",
         {{4000, {missing, nick, Value("n")}}, {7000, {ada->eid(), friend_, Value(missingEarlierById)}}},
         "Access to attribute test.Person/nick of non-existing entity " + std::to_string(missing)},
        {"a reference to a missing entity before a missing entity",
         {{4000, {ada->eid(), friend_, Value(missing)}}, {7000, {missingEarlierById, nick, Value("n")}}},
         "Trying to set reference test.Person/friend to non-existing entity " + std::to_string(missing)},
        {"a reference to a missing entity alone",
         {{5000, {ada->eid(), friend_, Value(missing)}}},
         "Trying to set reference test.Person/friend to non-existing entity " + std::to_string(missing)},
        {"a reference that is not an entity id",
         {{9999, {ada->eid(), friend_, Value("ada")}}},
         "value ada of reference attribute " + quill::records::RecordText(friend_) + " is not an entity id"},
    };
    for (const auto& c : failures) {
      EXPECT_EQ(MessageOf([&] { AddAll(batch(c.placed), 1).expand(ctx); }), c.text) << c.what;
    }
  });
}

TEST(Expansions, RetractAttributeListsEveryValue) {
  WithAda([](const ChangeScope& s, const EntityPtr& ada) {
    // The instruction names no values: the expansion reads them from the database, one retraction
    // for each of ada's three tags.
    const auto ops = RetractAttribute(ada->eid(), P().tags.attr(), 1).expand(s.context()).ops;
    EXPECT_EQ(ops.size(), 3u);
    for (const Op& op : ops) EXPECT_TRUE(std::holds_alternative<op::Retract>(op));
    // nick was not set on ada, so there is nothing to retract, and that is no error.
    EXPECT_TRUE(RetractAttribute(ada->eid(), P().nick.attr(), 1).expand(s.context()).ops.empty());
  });
}

TEST(Expansions, TxOfAppliedAssertions) {
  WithAda([](const ChangeScope& s, const EntityPtr& ada) {
    const Attribute nick = P().nick.attr(), tags = P().tags.attr();
    // Looks up the transaction stored with one exact fact. The result is an optional, and an empty
    // one is unequal to any number, so the comparisons below also fail if the fact is absent.
    auto txOf = [&](Attribute a, const Value& v) {
      return std::get<std::optional<TX>>(s.context().impl()->queryIndex(query::Contains{ada->eid(), a, v}));
    };
    // The last argument of Add, its seed, becomes the transaction of the stored fact: 41 here.
    DBUtilFuncs::mutate(s.context(), std::make_shared<Add>(ada->eid(), nick, Value("n"), 41));
    EXPECT_EQ(txOf(nick, Value("n")), 41);
    // The members carry seeds 1 and 2, the composite 43. Both facts must end up with 43: the
    // outermost instruction decides the transaction.
    DBUtilFuncs::mutate(s.context(), std::make_shared<AtomicComposite>(
                                         std::vector<InstructionPtr>{std::make_shared<Add>(ada->eid(), tags, Value("a"), 1),
                                                                     std::make_shared<Add>(ada->eid(), tags, Value("b"), 2)},
                                         43));
    EXPECT_EQ(txOf(tags, Value("a")), 43);
    EXPECT_EQ(txOf(tags, Value("b")), 43);
    // An assertion with its own tx keeps it.
    MutOf(s.context())->mutate(s.context(), Expansion{{op::AssertWithTX{ada->eid(), tags, Value("c"), 7}}, 44, nullptr, nullptr, {}});
    // The expansion was applied with transaction 44, but the op itself carries 7, and 7 is what is
    // stored.
    EXPECT_EQ(txOf(tags, Value("c")), 7);
  });
}

TEST(MapAttribute, RewritesEveryValueAndKeepsFailuresInPlace) {
  WithAda([](const ChangeScope& s, const EntityPtr& ada) {
    const Attribute tags = P().tags.attr();
    // This call expands without applying, so the tags and their transactions are still unchanged
    // when the loop below looks them up.
    const auto identity = MapAttribute(tags, [](const Value& v) { return v; }).expand(s.context()).ops;
    // Three tags, each giving a retraction of the old value followed by an assertion of the mapped
    // one. The loop below relies on that pairing and steps by two.
    ASSERT_EQ(identity.size(), 6u);
    for (size_t i = 0; i < identity.size(); i += 2) {
      const auto& r = std::get<op::Retract>(identity[i]);
      const auto& a = std::get<op::AssertWithTX>(identity[i + 1]);
      EXPECT_EQ(r.value, a.value);
      // The mapped value keeps the transaction of the value it replaces; that is why the op is an
      // AssertWithTX and not an Assert.
      EXPECT_EQ(std::get<std::optional<TX>>(s.context().impl()->queryIndex(query::Contains{ada->eid(), tags, r.value})), a.tx);
    }
    // Fails for y alone, so x and z must still be mapped, to x! and z!.
    const MapAttribute failing(tags, [](const Value& v) -> Value {
      if (v == Value("y")) throw std::runtime_error("bad y");
      return Value(v.Text() + "!");
    });
    // MapAttribute is built without a seed, unlike the other instructions here, and reports 0.
    EXPECT_EQ(failing.getSeed(), 0);
    // The mapper's exception does not escape from mutate. It is turned into a stored problem,
    // which the next lines read back.
    DBUtilFuncs::mutate(s.context(), std::make_shared<MapAttribute>(failing));
    // nick is asked about as well but has no values, so the single problem must come from tags.
    const auto problems = MapAttributeFuncs::deserializationProblems(s.context(), {P().nick.attr(), tags});
    ASSERT_EQ(problems.size(), 1u);
    // The cast is to a reference, so a problem of another type throws std::bad_cast and fails the
    // test.
    const auto& problem = dynamic_cast<const DeserializationProblemException&>(*problems[0]);
    EXPECT_EQ(problem.message(), "error mapping attribute test.Person/tags value y");
    // The problem still carries the original value, so what could not be mapped is not lost.
    EXPECT_EQ(problem.datom().value, Value("y"));
    // The stored exception is a wrapper with the same text as the problem, and the mapper's own
    // runtime_error is its cause. Anything other than util::Error escapes this block and fails the
    // test.
    try {
      std::rethrow_exception(problem.throwable());
    } catch (const quill::util::Error& e) {
      EXPECT_STREQ(e.what(), "error mapping attribute test.Person/tags value y");
      EXPECT_THROW(std::rethrow_exception(e.cause()), std::runtime_error);
    }
    // Still three values: x!, z! and the problem kept in the place of y.
    EXPECT_EQ(EntityAttributeFuncs::getMany(*s.context().impl(), *ada, P().tags).size(), 3u);
    // Tests that the fact is present: an optional is true when it holds a transaction, whatever
    // its number.
    EXPECT_TRUE(std::get<std::optional<TX>>(s.context().impl()->queryIndex(query::Contains{ada->eid(), tags, Value("x!")})));
    EXPECT_TRUE(MapAttributeFuncs::deserializationProblems(s.context(), {P().nick.attr()}).empty());
  });
}

TEST(ReifyEntities, GivesObjectsToTheEntitiesThatLackOne) {
  WithAda([](const ChangeScope& s, const EntityPtr& ada) {
    const auto m = MutOf(s.context());
    EID bare[2];
    for (EID& e : bare) {
      // The entity gets the Person type and no values. Retracting its object right after leaves a
      // typed entity without an object, the state that ReifyEntities looks for. The retraction has
      // to be applied, not just expanded, as the instruction reads the database.
      e = m->createEntity(s.context(), P().eid(), {});
      DBUtilFuncs::mutate(s.context(), std::make_shared<RetractAttribute>(e, Entity::EntityObject().attr(), 1));
    }
    const auto ops = ReifyEntities(P().eid(), 1).expand(s.context()).ops;
    // ada is a Person too but has her object from new_, so she must not be counted.
    ASSERT_EQ(ops.size(), 2u);
    for (const Op& op : ops) {
      const auto& a = std::get<op::Assert>(op);
      // Either entity may come first; the order of the ops is not part of what is checked.
      EXPECT_TRUE(a.eid == bare[0] || a.eid == bare[1]);
      EXPECT_NE(a.eid, ada->eid());
    }
    // No entity has this type, so the expansion is empty rather than an error.
    EXPECT_TRUE(ReifyEntities(MakeEid(0, 66671), 1).expand(s.context()).ops.empty());
  });
}

TEST(UnknownSchema, InstructionsLandOnTheIdsOfLaterDeclarations) {
  // The attribute is made from an ident and a schema alone, yet must get the eid of the declared
  // attribute. Data written before the declaration would otherwise sit under another id once the
  // real declaration arrives.
  const auto attr = DBUtilFuncs::createUnknownAttribute("test.Person/name", P().name.attr().schema());
  EXPECT_EQ(attr->eid, P().name.eid());
  EXPECT_EQ(attr->entityTypeEid, EntityAttribute::Type().eid());
  EXPECT_EQ(attr->seed, 0);
  // The same holds for an entity type: the ident alone must lead to the declared type's eid.
  const auto type = DBUtilFuncs::createUnknownEntityType("test.Person", {P().name.attr()});
  EXPECT_EQ(type->eid, P().eid());
  EXPECT_EQ(type->entityTypeEid, EntityType::Type().eid());
  // An ASSERT, because the next line reads attributes[1].
  ASSERT_EQ(type->attributes.size(), 5u);  // ident, the listed attribute, the three of "Entity"
  // The type refers to its attribute by eid, as a reference value, not by ident.
  EXPECT_EQ(type->attributes[1], (AttrValue{EntityType::PossibleAttributes().attr(), Value(P().name.eid())}));
  // A stored value that is still JSON is decoded when its attribute is registered.
  static Mixin late("test.LateMixin", "test");
  // Both late and note are static, so they outlive the two changes and the databases made below;
  // note is a reference to what late handed out.
  static const auto& note = late.optionalValue<std::string>("note", StringSerializer());
  EID holder = 0;
  const auto loaded = RunChange(SchemaDb(), [&](const ChangeScope& s) {
                        // note is first made known by ident and schema, without its mixin, so
                        // values can be stored under it before any serializer is registered for
                        // it.
                        DBUtilFuncs::mutate(s.context(), DBUtilFuncs::createUnknownAttribute("test.LateMixin/note", note.attr().schema()));
                        holder = P().new_(s, [](EntityBuilder::Target& t) { t.set(P().name, "json"); })->eid();
                        // One JSON value goes under note, which the mixin declares, and one under
                        // nick, which it does not, so that the effect of registering the mixin can
                        // be told apart.
                        DBUtilFuncs::add(s.context(), holder, note.attr(), JsonElement::of("stored"));
                        DBUtilFuncs::add(s.context(), holder, P().nick.attr(), JsonElement::of("kept"));
                      }).dbAfter;
  // A second change on the result of the first: the JSON is already stored when the mixin is
  // registered.
  const auto registered = RunChange(loaded, [](const ChangeScope& s) { s.registerMixin(late); }).dbAfter;
  EXPECT_EQ(DBUtilFuncs::getOne(*registered, holder, note.attr()), Value("stored"));
  // nick is not part of the mixin, so its value must stay the JSON element it was.
  EXPECT_EQ(DBUtilFuncs::getOne(*registered, holder, P().nick.attr()), JsonElement::of("kept"));
}

TEST(InstructionRecords, EqualityHashAndText) {
  const Attribute a = P().nick.attr();
  // The attribute's own text is embedded in the expected strings, so they do not depend on how an
  // attribute is printed.
  const std::string at = quill::records::RecordText(a);
  EXPECT_EQ(Add(5, a, Value("v"), 9).toString(), "Add(eid=5, attribute=" + at + ", value=v, seed=9)");
  EXPECT_TRUE(Add(5, a, Value("v"), 9).equals(Add(5, a, Value("v"), 9)));
  EXPECT_EQ(Add(5, a, Value("v"), 9).hashCode(), Add(5, a, Value("v"), 9).hashCode());
  // The seed takes part in equality: 9 against 8 is enough to make two otherwise equal
  // instructions differ.
  EXPECT_FALSE(Add(5, a, Value("v"), 9).equals(Add(5, a, Value("v"), 8)));
  // Instructions of different types are unequal even where the fields they share agree.
  EXPECT_FALSE(Add(5, a, Value("v"), 9).equals(RetractAttribute(5, a, 9)));
  // Op is a variant, and its text is that of the alternative it holds, under that alternative's
  // name.
  EXPECT_EQ(quill::records::ValueText(Op(op::Assert{5, a, Value("v")})), "Assert(eid=5, attribute=" + at + ", value=v)");
  EXPECT_EQ(quill::records::ValueText(Op(op::Retract{5, a, Value(1)})), "Retract(eid=5, attribute=" + at + ", value=1)");
  EXPECT_EQ(quill::records::ValueText(Op(op::AssertWithTX{5, a, Value(true), 3})),
            "AssertWithTX(eid=5, attribute=" + at + ", value=true, tx=3)");
  EXPECT_EQ(RetractEntityInPartition(5, 2).toString(), "RetractEntityInPartition(eid=5, seed=2)");
  EXPECT_EQ(ReifyEntities(5, 2).toString(), "ReifyEntities(entityTypeEID=5, seed=2)");
  // The list prints in brackets and each attribute and value pair in parentheses.
  EXPECT_EQ(CreateEntity(5, 6, {{a, Value("v")}}, 2).toString(),
            "CreateEntity(eid=5, entityTypeEid=6, attributes=[(" + at + ", v)], seed=2)");
  // The two Adds are separate allocations, so members are compared by content and not by pointer.
  EXPECT_TRUE(AtomicComposite({std::make_shared<Add>(5, a, Value("v"), 9)}, 1)
                  .equals(AtomicComposite({std::make_shared<Add>(5, a, Value("v"), 9)}, 1)));
  const Fn<Value(const Value&)> f = [](const Value& v) { return v; };
  EXPECT_TRUE(MapAttribute(a, f).equals(MapAttribute(a, f)));
  // The second function does the same as f but is another function object. Functions are compared
  // by identity, so the instructions are equal just when they share one, as on the line before.
  EXPECT_FALSE(MapAttribute(a, f).equals(MapAttribute(a, [](const Value& v) { return v; })));
  const auto add = std::make_shared<Add>(5, a, Value("v"), 9);
  // The null sharedInstruction prints as null, while the instruction that is set prints as its own
  // text.
  EXPECT_EQ(quill::records::RecordText(Expansion{{}, 9, add, nullptr, {}}),
            "Expansion(ops=[], tx=9, instruction=" + add->toString() + ", sharedInstruction=null, effects=[])");
}

}  // namespace
