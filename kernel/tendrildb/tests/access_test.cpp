// Typed reads of entities, look-ups by value, and the entities of a type.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/tests/test_schema.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tendrildb;
using namespace tendrildb::testing;

const PersonType& P() { return PersonType::get(); }

// A fresh database per test. ada and bob share the tag "y", bob's friend is ada and bob owns the
// pet; the expected values of the tests below rest on these facts.
struct People {
  std::shared_ptr<const DB> db;
  EntityPtr ada, bob, ghost;  // ghost: in the index with a type, but without an entity object
  EntityPtr pet;

  People() {
    db = RunChange(SchemaDb(), [&](const ChangeScope& s) {
           ada = P().new_(s, [](EntityBuilder::Target& t) {
             t.set(P().name, "ada");
             t.set(P().tags, {"x", "y"});
           });
           // ada has to be created before this, because bob's builder reads the captured pointer
           // to set the friend reference.
           bob = P().new_(s, [&](EntityBuilder::Target& t) {
             t.set(P().name, "bob");
             t.set(P().tags, {"y"});
             t.set(P().friend_, std::optional<std::shared_ptr<const Person>>(std::dynamic_pointer_cast<const Person>(ada)));
           });
           pet = PetType::get().new_(s, [&](EntityBuilder::Target& t) {
             t.set(PetType::get().owner, std::dynamic_pointer_cast<const Person>(bob));
           });
           // The ghost is created through the Mut with just a type and a name, then its entity
           // object is retracted in the same change. The Person built from its id afterwards is a
           // handle for the tests and is not stored in the index.
           const EID g = MutOf(s.context())->createEntity(s.context(), P().eid(), {{P().name.attr(), Value("ghost")}});
           DBUtilFuncs::mutate(s.context(), std::make_shared<const RetractAttribute>(g, Entity::EntityObject().attr(), 1));
           ghost = std::make_shared<Person>(g);
         }).dbAfter;
  }
};

TEST(TypedReads, ByAttributeClass) {
  const People f;
  const Q& q = *f.db;
  EXPECT_EQ(EntityAttributeFuncs::get(q, *f.ada, P().name), "ada");
  EXPECT_EQ(EntityAttributeFuncs::get(q, *f.ada, P().nick), std::nullopt);
  EXPECT_EQ(EntityAttributeFuncs::get(q, *f.bob, P().friend_), std::dynamic_pointer_cast<const Person>(f.ada));
  EXPECT_EQ(EntityAttributeFuncs::get(q, *f.bob, P().tags), (std::vector<std::string>{"y"}));
  // A read of a many-valued attribute answers empty for an entity that does not exist, whereas the
  // required and optional reads in the next test fail for the same id.
  EXPECT_TRUE(EntityAttributeFuncs::get(q, Person(MakeEid(1, 55555)), P().tags).empty());
  // Defaults fill what the builder left unset.
  EXPECT_EQ(EntityAttributeFuncs::get(q, *f.pet, PetType::get().kind), "cat");
  // The thread's context, and the attribute as read accessor.
  EXPECT_THROW(P().name.getValue(*f.ada), OutOfDbContext);
  const ScopedDbContext bound(std::make_shared<DbContext>(f.db));
  EXPECT_EQ(P().name.getValue(*f.ada), "ada");
  EXPECT_EQ(getRequired(*f.ada, P().name), "ada");
  EXPECT_EQ((*getOptional(*f.bob, P().friend_))->eid(), f.ada->eid());
  EXPECT_EQ(getMany(*f.ada, P().tags).size(), 2u);
  EXPECT_EQ(EntityAttributeFuncs::get(*DbContext::threadBound(), *f.ada, P().name), "ada");
}

TEST(TypedReads, Failures) {
  const People f;
  const Q& q = *f.db;
  const EID missing = MakeEid(1, 55555);
  const std::string ghost = std::to_string(f.ghost->eid());
  const PetType& pets = PetType::get();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  // Each entry gives a call and the exact message it must fail with. The ghost has a type, so
  // reading a pet's required attribute from it passes the existence check and fails on the absent
  // value; the text still shows it as a test.Person, its own type.
  const Case cases[] = {
      {"required read of a missing entity", [&] { EntityAttributeFuncs::get(q, Person(missing), P().name); },
       "entity does not exist " + std::to_string(missing)},
      {"optional read of a missing entity", [&] { EntityAttributeFuncs::get(q, Person(missing), P().nick); },
       "entity does not exist " + std::to_string(missing)},
      {"unset required value of an existing entity", [&] { EntityAttributeFuncs::get(q, *f.ghost, pets.kind); },
       "required attribute test.Pet/kind is absent in entity test.Person[" + ghost + "]"},
      {"reference to an entity without an object", [&] {
         // The reference to the ghost is written inside a change, and the read has to happen there
         // too, since the database with that reference is not kept. The exception leaves through
         // RunChange and so reaches MessageOf.
         RunChange(f.db, [&](const ChangeScope& s) {
           DBUtilFuncs::add(s.context(), f.ada->eid(), P().friend_.attr(), Value(f.ghost->eid()));
           EntityAttributeFuncs::get(*s.context().impl(), *f.ada, P().friend_);
         });
       },
       "There is no entity object associated with eid " + ghost},
      {"unique look-up of an attribute that is not unique",
       [&] { EntityAttributeFuncs::entity(q, P().tags, std::string("y")); },
       "attribute " + quill::records::RecordText(P().tags.attr()) + " is not unique"},
      {"a reference set to something that is not an entity",
       [&] { EntityAttributeFuncs::toIndexValue(P().friend_, Value("ada")); },
       "value ada of reference attribute test.Person/friend is not an entity"},
      {"a reference read that holds no entity id",
       [&] { EntityAttributeFuncs::fromIndexValue(q, P().friend_, Value("ada")); },
       "value ada of reference attribute test.Person/friend is not an entity id"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.text) << c.what;
}

TEST(LookUps, ByValueAndByUniqueValue) {
  const People f;
  const Q& q = *f.db;
  // Sorting makes the comparisons independent of the order in which the look-up returns entities.
  // The expected lists therefore have to be ascending as well, which places ada's id before bob's.
  auto ids = [](const std::vector<EntityPtr>& es) {
    std::vector<EID> out;
    for (const auto& e : es) out.push_back(e->eid());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(EntityAttributeFuncs::lookup(q, P().tags, std::string("y"))), (std::vector<EID>{f.ada->eid(), f.bob->eid()}));
  EXPECT_TRUE(EntityAttributeFuncs::lookup(q, P().tags, std::string("none")).empty());
  // A reference looked up by its entity; an entity without an object is left out.
  EXPECT_EQ(ids(EntityAttributeFuncs::lookup(q, P().friend_, Value(Value::Object(f.ada)))), (std::vector<EID>{f.bob->eid()}));
  EXPECT_EQ(EntityAttributeFuncs::entity(q, P().name, std::string("bob"))->eid(), f.bob->eid());
  // The name does belong to an entity in the index, but without an object the answer is null, the
  // same as for a name nobody holds.
  EXPECT_EQ(EntityAttributeFuncs::entity(q, P().name, std::string("ghost")), nullptr);
  EXPECT_EQ(EntityAttributeFuncs::entity(q, P().name, std::string("nobody")), nullptr);
  // An entity is turned into its id just for a reference attribute; for the plain attribute on the
  // next line the object passes through unchanged.
  EXPECT_EQ(EntityAttributeFuncs::toIndexValue(P().friend_, Value(Value::Object(f.ada))), Value(f.ada->eid()));
  EXPECT_EQ(EntityAttributeFuncs::toIndexValue(P().nick, Value(Value::Object(f.ada))), Value(Value::Object(f.ada)));
}

TEST(EntitiesOfAType, AllSingleAndExistence) {
  const People f;
  const ScopedDbContext bound(std::make_shared<DbContext>(f.db));
  EXPECT_EQ(P().all().size(), 2u);  // the ghost has no object
  EXPECT_EQ(PetType::get().single()->eid(), f.pet->eid());
  EXPECT_EQ(PetType::get().singleOrNull()->eid(), f.pet->eid());
  // No car was created, so `single` throws while `singleOrNull` answers null. With two persons
  // both throw, each with its own message.
  EXPECT_EQ(MessageOf([] { CarType::get().single(); }), "Collection is empty.");
  EXPECT_EQ(CarType::get().singleOrNull(), nullptr);
  EXPECT_EQ(MessageOf([] { P().single(); }), "Collection has more than one element.");
  // The message lists the elements in the order `all` returns them, so the expected text is built
  // from that list instead of assuming ada comes first.
  const auto all = P().all();
  EXPECT_EQ(MessageOf([] { P().singleOrNull(); }),
            "Collection contains more than one matching element: " + all[0]->Text() + ", " + all[1]->Text());
  EXPECT_TRUE(EntityFuncs::exists(*f.ada));
  // Existence goes by the index and not by the stored object, so the ghost counts as existing
  // although `all` leaves it out.
  EXPECT_TRUE(EntityFuncs::exists(*f.ghost));
  EXPECT_FALSE(EntityFuncs::exists(Person(MakeEid(1, 55555))));
  // The change yields a new database but the thread stays bound to the old one, so a second
  // binding is needed before the reads below can see the deletion.
  const auto deleted = RunChange(f.db, [&](const ChangeScope& s) { s.delete_(*f.ada); }).dbAfter;
  const ScopedDbContext after(std::make_shared<DbContext>(deleted));
  EXPECT_FALSE(EntityFuncs::exists(*f.ada));
  EXPECT_EQ(EntityFuncs::entity(f.ada->eid()), nullptr);
}

}  // namespace
