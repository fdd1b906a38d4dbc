// Deleting entities: what cascades, across partitions and within one, the effects of retractable
// entities, and the check for missing required attributes.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/tests/test_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using namespace tendrildb;
using namespace tendrildb::testing;

// Named entities of a scenario, created in the partitions asked for.
struct World {
  // Null while the entities are being built. Afterwards it is the state before the deletion, in
  // which the retracted facts can still be looked up.
  std::shared_ptr<const DB> db;
  // Filled by name during the build. The pointers are kept past that change so that the next one
  // can delete by them.
  std::map<std::string, EntityPtr> e;

  // at throws on an unknown name, so a typo in a case fails instead of adding an empty entry.
  EID id(const std::string& name) const { return e.at(name)->eid(); }
  // Takes the database as an argument because names are checked in the state after the deletion,
  // not in the member db.
  bool exists(const std::shared_ptr<const DB>& d, const std::string& name) const {
    return EntityFuncs::entityExists(*d, id(name));
  }
};

// Creates the entity through the inner scope t, which carries the partition as its default; s
// would use the caller's default instead. build is moved out, so the lambda is good for one run.
EntityPtr NewIn(const ChangeScope& s, int32_t part, const EntityType& type, std::function<void(EntityBuilder::Target&)> build) {
  return s.withDefaultPart<EntityPtr>(part, [&](const ChangeScope& t) { return type.new_(t, std::move(build)); });
}

EntityPtr PersonIn(const ChangeScope& s, int32_t part, const std::string& name) {
  return NewIn(s, part, PersonType::get(), [&](EntityBuilder::Target& t) { t.set(PersonType::get().name, name); });
}

// Without inner no fact is written for it. A given inner must already exist, so a chain has to be
// built from its last part backwards.
EntityPtr PartIn(const ChangeScope& s, int32_t part, const EntityPtr& inner = nullptr) {
  return NewIn(s, part, PartType::get(), [&](EntityBuilder::Target& t) {
    if (inner) t.set(PartType::get().inner, std::optional<std::shared_ptr<const Part>>(std::dynamic_pointer_cast<const Part>(inner)));
  });
}

// Sets the link once both parts exist, which a cycle needs, since PartIn can only point at a part
// made earlier.
void Link(const ChangeScope& s, const EntityPtr& from, const EntityPtr& to) {
  ChangeScopeFuncs::set(s, *from, PartType::get().inner,
                        std::optional<std::shared_ptr<const Part>>(std::dynamic_pointer_cast<const Part>(to)));
}

// An ordered set makes the comparison independent of the hash set's iteration order.
std::set<EID> SetOf(const quill::fastutil::IntOpenHashSet& ids) {
  std::set<EID> out;
  for (const int32_t id : ids) out.insert(id);
  return out;
}

// Each case is built in one change and deleted from in a second, so the second change's novelty
// holds nothing but the deletion. gone includes the deleted entity itself; a referrer that merely
// loses a fact belongs in kept.
TEST(Cascade, WhatADeletionTakesWithIt) {
  struct Case {
    const char* what;
    std::function<void(const ChangeScope&, World&)> build;
    std::string deleted;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"cascadeDelete reaches targets in the same and in another partition",
       [](const ChangeScope& s, World& w) {
         // a shares partition 1 with the car and b lies in partition 2, so one deletion covers
         // both paths.
         w.e["a"] = PartIn(s, 1);
         w.e["b"] = PartIn(s, 2);
         w.e["car"] = NewIn(s, 1, CarType::get(), [&](EntityBuilder::Target& t) {
           t.set(CarType::get().parts, {std::dynamic_pointer_cast<const Part>(w.e["a"]), std::dynamic_pointer_cast<const Part>(w.e["b"])});
         });
       },
       "car", {"car", "a", "b"}, {}},
      {"a required reference makes its holder go with the target, in any partition",
       [](const ChangeScope& s, World& w) {
         w.e["ada"] = PersonIn(s, 1, "ada");
         // The cat lives beside ada and the dog in another partition. Neither could keep its
         // required owner once ada is gone.
         for (const auto& [name, part] : std::vector<std::pair<std::string, int32_t>>{{"cat", 1}, {"dog", 2}}) {
           w.e[name] = NewIn(s, part, PetType::get(), [&](EntityBuilder::Target& t) {
             t.set(PetType::get().owner, std::dynamic_pointer_cast<const Person>(w.e["ada"]));
           });
         }
       },
       "ada", {"ada", "cat", "dog"}, {}},
      {"cascadeDeleteBy makes the referrer go",
       [](const ChangeScope& s, World& w) {
         w.e["ada"] = PersonIn(s, 1, "ada");
         // The driver is optional, so the car goes because of the cascade on the attribute, not
         // because a required value would be missing.
         w.e["car"] = NewIn(s, 3, CarType::get(), [&](EntityBuilder::Target& t) {
           t.set(CarType::get().driver, std::optional<std::shared_ptr<const Person>>(std::dynamic_pointer_cast<const Person>(w.e["ada"])));
         });
       },
       "ada", {"ada", "car"}, {}},
      {"a plain reference only loses its fact",
       [](const ChangeScope& s, World& w) {
         w.e["ada"] = PersonIn(s, 1, "ada");
         w.e["bob"] = PersonIn(s, 1, "bob");
         // bob has to survive, while the RefsTo check below shows that his fact about ada is gone.
         ChangeScopeFuncs::set(s, *w.e["bob"], PersonType::get().friend_,
                               std::optional<std::shared_ptr<const Person>>(std::dynamic_pointer_cast<const Person>(w.e["ada"])));
       },
       "ada", {"ada"}, {"bob"}},
      {"a referrer through a cascadeDelete attribute stays",
       [](const ChangeScope& s, World& w) {
         // cascadeDelete runs from holder to target and not back. Deleting the target takes away
         // the car's fact about it and leaves the car.
         w.e["a"] = PartIn(s, 1);
         w.e["car"] = NewIn(s, 1, CarType::get(), [&](EntityBuilder::Target& t) {
           t.set(CarType::get().parts, {std::dynamic_pointer_cast<const Part>(w.e["a"])});
         });
       },
       "a", {"a"}, {"car"}},
      {"a cycle of cascades ends",
       [](const ChangeScope& s, World& w) {
         w.e["x"] = PartIn(s, 1);
         w.e["y"] = PartIn(s, 1, w.e["x"]);
         // y already points at x, so this closes the loop x -> y -> x. The cascade must recognise
         // what it has already visited, or it would not end.
         Link(s, w.e["x"], w.e["y"]);
       },
       "x", {"x", "y"}, {}},
  };
  for (const auto& c : cases) {
    World w;
    w.db = RunChange(SchemaDb(), [&](const ChangeScope& s) { c.build(s, w); }).dbAfter;
    const Change deleted = RunChange(w.db, [&](const ChangeScope& s) { s.delete_(*w.e[c.deleted]); });
    for (const auto& name : c.gone) EXPECT_FALSE(w.exists(deleted.dbAfter, name)) << c.what << ": " << name;
    for (const auto& name : c.kept) EXPECT_TRUE(w.exists(deleted.dbAfter, name)) << c.what << ": " << name;
    // Nothing refers to a deleted entity any more, and nothing of it is left.
    for (const auto& name : c.gone) {
      // Covers facts held by entities that stay, such as bob's friend, which a check of existence
      // alone would miss.
      EXPECT_TRUE(std::get<DatomList>(deleted.dbAfter->queryIndex(query::RefsTo{w.id(name)})).empty()) << c.what;
      for (const auto& [ident, a] : PersonType::get().entityAttributes()) {
        EXPECT_TRUE(std::get<DatomList>(deleted.dbAfter->queryIndex(query::GetMany{w.id(name), a->attr()})).empty());
      }
    }
    // The novelty holds retractions only, each with the tx its fact was asserted with.
    deleted.novelty->forEach([&](const Datom& d) {
      EXPECT_FALSE(d.added) << c.what;
      // The lookup runs on the state before the deletion. For a fact that was not there it yields
      // nullopt, which equals no tx, so retracting a fact that never existed fails here too.
      EXPECT_EQ(std::get<std::optional<TX>>(w.db->queryIndex(query::Contains{d.eid, d.attr, d.value})), d.tx) << c.what;
    });
  }
}

// The starting entity is reported, and so is an entity whose partition differs from that of the
// one that led to it. In 1, 1, 2 the second part shares its predecessor's partition and is left
// out, giving 0 and 2. In 1, 2, 1 the last part is back in the starting partition yet still
// reported, because the comparison is with the predecessor, not with the start.
TEST(Cascade, EntitiesToRetractReportsWhereTheCascadeChangesPartition) {
  struct Case {
    const char* what;
    std::vector<int32_t> chain;  // parts, each pointing (cascadeDelete) at the next
    // Indexes into chain, since the entity ids are known only once the parts exist.
    std::vector<size_t> reported;
  };
  const Case cases[] = {
      {"A(1) -> B(1) -> C(2)", {1, 1, 2}, {0, 2}},
      {"A(1) -> D(2) -> E(1)", {1, 2, 1}, {0, 1, 2}},
      {"A(1) alone", {1}, {0}},
      {"A(3) -> B(3) -> C(3)", {3, 3, 3}, {0}},
  };
  for (const auto& c : cases) {
    std::vector<EntityPtr> parts;
    RunChange(SchemaDb(), [&](const ChangeScope& s) {
      EntityPtr next;
      // Runs from the tail so that next exists when it is referred to, and inserts at the front so
      // that parts[i] matches chain[i]. For 1, 1, 2 it makes C with no inner, then B pointing at
      // C, then A pointing at B.
      for (auto it = c.chain.rbegin(); it != c.chain.rend(); ++it) parts.insert(parts.begin(), next = PartIn(s, *it, next));
      std::set<EID> expected;
      for (size_t i : c.reported) expected.insert(parts[i]->eid());
      // Asks the mutable database inside the open change, because the parts are not in a finished
      // snapshot yet.
      EXPECT_EQ(SetOf(DBUtilFuncs::entitiesToRetract(*MutOf(s.context())->mutableDb(), parts[0]->eid())), expected) << c.what;
    });
  }
  // A pet in another partition is reported: its owner reference is required.
  RunChange(SchemaDb(), [](const ChangeScope& s) {
    const auto ada = PersonIn(s, 1, "ada");
    const auto dog = NewIn(s, 2, PetType::get(), [&](EntityBuilder::Target& t) {
      t.set(PetType::get().owner, std::dynamic_pointer_cast<const Person>(ada));
    });
    // Here the cascade runs against the direction of the reference, from owner to pet, and crosses
    // from partition 1 to 2.
    EXPECT_EQ(SetOf(DBUtilFuncs::entitiesToRetract(*MutOf(s.context())->mutableDb(), ada->eid())),
              (std::set<EID>{ada->eid(), dog->eid()}));
    // An id with no entity behind it still comes back as itself, so a non-empty result does not
    // prove that the entity exists.
    EXPECT_EQ(SetOf(DBUtilFuncs::entitiesToRetract(*MutOf(s.context())->mutableDb(), MakeEid(4, 12345))),
              (std::set<EID>{MakeEid(4, 12345)}));
  });
}

TEST(Cascade, RetractionInOnePartitionStopsAtItsBoundary) {
  RunChange(SchemaDb(), [](const ChangeScope& s) {
    const auto c = PartIn(s, 2);
    const auto b = PartIn(s, 1);
    const auto a = NewIn(s, 1, CarType::get(), [&](EntityBuilder::Target& t) {
      t.set(CarType::get().parts, {std::dynamic_pointer_cast<const Part>(b), std::dynamic_pointer_cast<const Part>(c)});
    });
    // Expanding only computes the operations. Nothing is applied, so the three entities are still
    // in the database afterwards.
    const auto expansion = RetractEntityInPartition(a->eid(), 1).expand(s.context());
    std::set<EID> touched;
    for (const Op& op : expansion.ops) {
      // std::get throws for another kind of operation, so the loop also shows that the expansion
      // consists of retractions.
      const auto& r = std::get<op::Retract>(op);
      touched.insert(r.eid);
      if (r.eid == a->eid() && r.attribute == CarType::get().parts.attr()) continue;
      EXPECT_NE(r.eid, c->eid());  // only the fact of A that refers to C
    }
    // A fact counts for the entity that holds it, so a's reference to c appears under a. b is
    // taken along because it shares partition 1, while c in partition 2 keeps its own facts.
    EXPECT_EQ(touched, (std::set<EID>{a->eid(), b->eid()}));
    EXPECT_TRUE(expansion.effects.empty());
    // An id with nothing stored under it gives no operations and no error.
    EXPECT_TRUE(RetractEntityInPartition(MakeEid(2, 99999), 1).expand(s.context()).ops.empty());
  });
}

// Each of the two links in the cycle is retracted twice in the raw expansion, so code that reads
// the operations must not take them to be distinct.
TEST(Cascade, MutualCascadesListTheirConnectingFactsTwice) {
  RunChange(SchemaDb(), [](const ChangeScope& s) {
    const auto x = PartIn(s, 1);
    const auto y = PartIn(s, 1, x);
    Link(s, x, y);
    const auto ops = RetractEntityInPartition(x->eid(), 1).expand(s.context()).ops;
    const auto count = [&](EID from) {
      return std::count_if(ops.begin(), ops.end(), [&](const Op& op) {
        const auto& r = std::get<op::Retract>(op);
        return r.eid == from && r.attribute == PartType::get().inner.attr();
      });
    };
    EXPECT_EQ(count(x->eid()), 2);
    EXPECT_EQ(count(y->eid()), 2);
  });
}

// The entity is called at two moments: onRetract while the retraction is being expanded, and the
// effect when the caller runs it after applying the retraction.
TEST(Cascade, RetractableEntitiesHearAfterTheRetractionIsApplied) {
  // The log outlives a single test, so lines left in it would break the exact comparisons below.
  Note::log().lines.clear();
  EntityPtr note;
  const auto db = RunChange(SchemaDb(), [&](const ChangeScope& s) {
                    note = NoteType::get().new_(s, [](EntityBuilder::Target& t) { t.set(NoteType::get().text, "hi"); });
                  }).dbAfter;
  RunChange(db, [&](const ChangeScope& s) {
    const auto instruction = std::make_shared<const RetractEntityInPartition>(note->eid(), 5);
    const Expansion expansion = MutOf(s.context())->expand(s.context(), instruction);
    const std::string id = std::to_string(note->eid());
    EXPECT_EQ(Note::log().lines, (std::vector<std::string>{"onRetract " + id}));
    // A fatal check, since effects[0] is read next.
    ASSERT_EQ(expansion.effects.size(), 1u);
    EXPECT_TRUE(SameInstruction(expansion.effects[0].origin, instruction));
    // The order matters: the effect reports exists=false, which holds only once the retraction has
    // been applied. Expanding by hand leaves both steps to the caller.
    MutOf(s.context())->mutate(s.context(), expansion);
    expansion.effects[0].effect(s.context());
    EXPECT_EQ(Note::log().lines, (std::vector<std::string>{"onRetract " + id, "retracted " + id + " exists=false"}));
  });
}

TEST(RequiredAttributes, MissingOnesAreFoundAndDescribed) {
  const auto& p = PersonType::get();
  RunChange(SchemaDb(), [&](const ChangeScope& s) {
    // Made without the builder, so nothing enforced the required name.
    const EID bare = MutOf(s.context())->createEntity(s.context(), p.eid(), {});
    const auto missing = DBUtilFuncs::missingRequiredAttrs(s.context(), bare, p.eid());
    // Entity/type is not missing, because createEntity wrote it; the absent entity further down
    // lacks both. The check is fatal since missing[0] is used next.
    ASSERT_EQ(missing, (std::vector<MissingRequiredAttribute>{{bare, p.name.attr()}}));
    EXPECT_EQ(quill::records::RecordText(missing[0]),
              "MissingRequiredAttribute(eid=" + std::to_string(bare) + ", attr=Attribute(attr=" +
                  std::to_string(p.name.attr().attr) + "))");
    // The fields combine as 31 * eid + attr. Unsigned arithmetic lets the result wrap, where
    // signed overflow would be undefined.
    EXPECT_EQ(quill::records::RecordHash(missing[0]),
              static_cast<int32_t>(static_cast<uint32_t>(bare) * 31u + static_cast<uint32_t>(p.name.attr().attr)));
    EXPECT_EQ(DBUtilFuncs::message(s.context(), missing[0]),
              "attribute test.Person/name is required for entity test.Person[" + std::to_string(bare) +
                  "] but was not initialized");
    // An attribute the database does not know is printed as null, and the message is still built.
    EXPECT_EQ(DBUtilFuncs::message(s.context(), MissingRequiredAttribute{bare, Attribute::Make(999999, Schema(0))}),
              "attribute null is required for entity test.Person[" + std::to_string(bare) + "] but was not initialized");
    const auto ada = PersonIn(s, 1, "ada");
    EXPECT_TRUE(DBUtilFuncs::missingRequiredAttrs(s.context(), ada->eid(), p.eid()).empty());
    // Every required attribute is missing on an absent entity, in the order the type lists them.
    std::vector<MissingRequiredAttribute> all;
    // Filters the type's own attribute list to get the expected order, which matters because
    // vector equality compares order too.
    for (Attribute a : EntitiesImplFuncs::entityTypePossibleAttributes(*s.context().impl(), p.eid())) {
      if (a.schema().required()) all.push_back({MakeEid(1, 77777), a});
    }
    EXPECT_EQ(all.size(), 2u);  // Entity/type and test.Person/name
    EXPECT_EQ(DBUtilFuncs::missingRequiredAttrs(s.context(), MakeEid(1, 77777), p.eid()), all);
    // A type without attributes reports none.
    EXPECT_TRUE(DBUtilFuncs::missingRequiredAttrs(s.context(), ada->eid(), MakeEid(0, 77777)).empty());
    // A required attribute with a value cannot be retracted; without one the retraction is empty.
    EXPECT_EQ(MessageOf([&] { ChangeScopeFuncs::clear(s, *ada, p.name); }),
              "Retract required attribute test.Person/name of " + std::to_string(ada->eid()));
    // bare never got a name, so the guard that refuses ada's retraction has nothing to protect
    // here.
    EXPECT_TRUE(RetractAttribute(bare, p.name.attr(), 1).expand(s.context()).ops.empty());
  });
}

}  // namespace
