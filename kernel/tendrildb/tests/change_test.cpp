// Changes end to end: what a change writes, what its novelty holds, how it ends, and the schema rules
// (uniqueness, required attributes, cascading retraction) as the change scope applies them.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/impl/eid_gen.h"
#include "kernel/tendrildb/read_tracking.h"
#include "kernel/tendrildb/tests/test_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace tendrildb;
using namespace tendrildb::testing;

const PersonType& P() { return PersonType::get(); }

// Sets nothing but the required name, so a new person consists of three datoms: its type, its
// entity object and its name. Several counts below depend on this.
EntityPtr NewPerson(const ChangeScope& s, const std::string& name) {
  return P().new_(s, [&](EntityBuilder::Target& t) { t.set(P().name, name); });
}

// The datoms of a novelty as (eid, attribute, value, added), ignoring tx.
std::multiset<std::string> Facts(const Novelty& novelty) {
  // A multiset keeps repeated facts apart, so a fact recorded twice would show up in a comparison.
  // An assertion of "ada" for attribute 12 of entity 7 reads "7 12 ada +", its retraction "7 12
  // ada -".
  std::multiset<std::string> out;
  novelty.forEach([&](const Datom& d) {
    out.insert(std::to_string(d.eid) + " " + std::to_string(d.attr.attr) + " " + d.value.Text() + (d.added ? " +" : " -"));
  });
  return out;
}

TEST(Change, EmptyChangeKeepsTheIndexAndCache) {
  const auto db = SchemaDb();
  const Change c = RunChange(db, [](const ChangeScope&) {});
  EXPECT_EQ(c.dbBefore, db);
  // The databases are compared by value, but the cache and the novelty by pointer: a change that
  // wrote nothing must hand on the same cache object and the shared empty novelty.
  EXPECT_TRUE(*c.dbAfter == *db);
  EXPECT_EQ(c.dbAfter->queryCache(), db->queryCache());
  EXPECT_EQ(c.novelty, Novelty::Empty());
  EXPECT_TRUE(c.meta.asMap().isEmpty());
}

TEST(Change, WritesReachTheNewDatabaseOnlyAndTheNoveltyRecordsThem) {
  const auto db = SchemaDb();
  EntityPtr ada;
  std::shared_ptr<MutableNovelty> seen;
  const Change c = RunChange(db, [&](const ChangeScope& s) {
    // The mutable novelty is taken out of the running change because its key is gone from the meta
    // afterwards. Keeping it allows the check below that the finished change hands out the very
    // novelty this object holds.
    seen = *s.meta().get(MutableNoveltyKey());
    ada = P().new_(s, [](EntityBuilder::Target& t) {
      t.set(P().name, "ada");
      t.set(P().tags, {"x", "y"});
    });
    // Reads inside the change see its writes, through the thread's context too.
    EXPECT_EQ(P().name.getValue(*ada), "ada");
    // This compares pointers, so the index must give back the same object that `new_` returned and
    // not an equal copy.
    EXPECT_EQ(EntityFuncs::entity(ada->eid()), ada);
  });
  EXPECT_FALSE(c.meta.get(MutableNoveltyKey()).has_value());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->novelty(), c.novelty);
  // Without a chosen partition, new entities go to partition 1.
  EXPECT_EQ(PartitionOf(ada->eid()), 1);
  // The database the change started from must not see the new entity; just the one the change
  // produced does.
  EXPECT_FALSE(EntityFuncs::entityExists(*db, ada->eid()));
  EXPECT_TRUE(EntityFuncs::entityExists(*c.dbAfter, ada->eid()));
  auto tags = EntityAttributeFuncs::get(*c.dbAfter, *ada, P().tags);
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));
  const std::string e = std::to_string(ada->eid());
  // Five datoms are expected: the type, the entity object, the name and one for each of the two
  // tags. The type's value is the id of the person type entity.
  EXPECT_EQ(Facts(*c.novelty),
            (std::multiset<std::string>{e + " " + std::to_string(Entity::Type().attr().attr) + " " + std::to_string(P().eid()) + " +",
                                        e + " " + std::to_string(Entity::EntityObject().attr().attr) + " " + ada->Text() + " +",
                                        e + " " + std::to_string(P().name.attr().attr) + " ada +",
                                        e + " " + std::to_string(P().tags.attr().attr) + " x +",
                                        e + " " + std::to_string(P().tags.attr().attr) + " y +"}));
  // Every assertion of one instruction carries its seed.
  std::set<TX> txs;
  c.novelty->forEach([&](const Datom& d) { txs.insert(d.tx); });
  EXPECT_EQ(txs.size(), 1u);
}

TEST(Change, AssertedThenRetractedInOneChangeLeavesNothing) {
  const auto db = SchemaDb();
  const Change created = RunChange(db, [](const ChangeScope& s) {
    // Setting the nick and clearing it cancel out, and the deletion then cancels the three datoms
    // of the creation. The novelty must end up empty, not filled with pairs of assertion and
    // retraction.
    const auto ada = NewPerson(s, "ada");
    ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("a"));
    ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>());
    s.delete_(*ada);
  });
  EXPECT_TRUE(created.novelty->isEmpty());
  EXPECT_EQ(created.novelty->size(), 0);
}

TEST(Change, SettingValuesRecordsWhatChanged) {
  const auto db = SchemaDb();
  EntityPtr ada;
  // The starting point of every case: ada with her name, the tags "x" and "y", and no nick. Each
  // case runs its own change on this value, so no case sees the writes of another.
  const auto base = RunChange(db, [&](const ChangeScope& s) {
                      ada = NewPerson(s, "ada");
                      ChangeScopeFuncs::set(s, *ada, P().tags, {"x", "y"});
                    }).dbAfter;
  const std::string e = std::to_string(ada->eid());
  const std::string tags = " " + std::to_string(P().tags.attr().attr) + " ";
  const std::string name = " " + std::to_string(P().name.attr().attr) + " ";
  const std::string nick = " " + std::to_string(P().nick.attr().attr) + " ";
  struct Case {
    const char* what;
    std::function<void(const ChangeScope&)> body;
    std::multiset<std::string> facts;
  };
  // In the first case "y" appears with both signs. It was stored by an earlier change, so its
  // retraction is recorded and the later assertion does not cancel it, unlike an assertion that is
  // retracted within the same change.
  const Case cases[] = {
      {"many: the set replaces the values, a kept value is retracted and asserted again",
       [&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().tags, {"y", "z"}); },
       {e + tags + "x -", e + tags + "y -", e + tags + "y +", e + tags + "z +"}},
      {"required: the new value displaces the old one",
       [&](const ChangeScope& s) { s.set(*ada, P().name, "bea"); }, {e + name + "ada -", e + name + "bea +"}},
      {"required: the same value changes nothing", [&](const ChangeScope& s) { s.set(*ada, P().name, "ada"); }, {}},
      {"optional none without a value records nothing",
       [&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>()); }, {}},
      {"optional value", [&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("a")); },
       {e + nick + "a +"}},
      {"update writes as the builder sets",
       [&](const ChangeScope& s) {
         // The builder's writes follow the same rules as single ones: the optional nick is just
         // asserted, while the name also retracts the value it displaces. The order of the two is
         // not tested, as the facts are compared as a multiset.
         ChangeScopeFuncs::update(s, *ada, *EntityBuilder::of([](EntityBuilder::Target& t) {
           t.set(P().nick, std::optional<std::string>("n"));
           t.set(P().name, "bea");
         }));
       },
       {e + nick + "n +", e + name + "ada -", e + name + "bea +"}},
      {"clear retracts every value", [&](const ChangeScope& s) { ChangeScopeFuncs::clear(s, *ada, P().tags); },
       {e + tags + "x -", e + tags + "y -"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Facts(*RunChange(base, c.body).novelty), c.facts) << c.what;
}

TEST(Change, FailedChangeRestoresTheThreadAndLeavesNoWayToWrite) {
  const auto db = SchemaDb();
  // An outer context is bound first, so the test can tell whether the failed change puts it back
  // or merely unbinds its own.
  const auto outer = std::make_shared<DbContext>(db);
  const ScopedDbContext bound(outer);
  std::shared_ptr<DbContext> kept;
  MutPtr keptMut;
  EntityPtr ada;
  EXPECT_EQ(MessageOf([&] {
              RunChange(db, [&](const ChangeScope& s) {
                // Both handles are kept beyond the change on purpose. The shared pointer keeps the
                // context alive after the scope has ended, so the late write below meets a closed
                // change and not a dangling reference.
                kept = s.context().shared_from_this();
                keptMut = MutOf(s.context());
                ada = NewPerson(s, "ada");
                throw quill::util::IllegalStateException("boom");
              });
            }),
            "boom");
  EXPECT_EQ(DbContext::threadBoundOrNull(), outer);
  // Neither the scope's context nor a Mut taken out of it can write into the discarded database.
  EXPECT_EQ(MessageOf([&] { DBUtilFuncs::add(*kept, ada->eid(), P().nick.attr(), Value("late")); }), "change closed");
  // A new context around the kept Mut shows that the Mut itself is closed: a write is refused even
  // when it does not pass through the scope's own context.
  auto pipeline = std::make_shared<DbContext>(keptMut);
  EXPECT_EQ(MessageOf([&] { DBUtilFuncs::add(*pipeline, ada->eid(), P().nick.attr(), Value("late")); }), "change closed");
  EXPECT_FALSE(EntityFuncs::entityExists(*db, ada->eid()));
}

TEST(Change, FinishedChangeIsClosed) {
  const auto db = SchemaDb();
  std::optional<ChangeScope> scope;
  // The scope is copied out, since the reference handed to the body is of no use once RunChange
  // has returned.
  const Change c = RunChange(db, [&](const ChangeScope& s) { scope = s; });
  // No context was bound before this change, so none may remain bound after it.
  EXPECT_EQ(DbContext::threadBoundOrNull(), nullptr);
  EXPECT_EQ(MessageOf([&] { NewPerson(*scope, "late"); }), "change closed");
  EXPECT_EQ(MessageOf([&] { scope->meta(); }), "change closed");
  (void)c;
}

TEST(Change, NestedChangesAreIndependent) {
  const auto db = SchemaDb();
  std::shared_ptr<const DB> inner;
  // The inner change starts from `db` and not from the outer change's state, so neither sees the
  // other's writes. Both results are checked by looking up names in them.
  const Change outer = RunChange(db, [&](const ChangeScope& s) {
    NewPerson(s, "outer");
    inner = RunChange(db, [](const ChangeScope& t) { NewPerson(t, "inner"); }).dbAfter;
    NewPerson(s, "outer2");  // the outer context is bound again
  });
  EXPECT_TRUE(DBUtilFuncs::lookupOne(*outer.dbAfter, P().name.attr(), Value("outer2")).has_value());
  EXPECT_FALSE(DBUtilFuncs::lookupOne(*outer.dbAfter, P().name.attr(), Value("inner")).has_value());
  EXPECT_TRUE(DBUtilFuncs::lookupOne(*inner, P().name.attr(), Value("inner")).has_value());
}

TEST(Change, DefaultPartitionForAWhile) {
  const auto db = SchemaDb();
  RunChange(db, [](const ChangeScope& s) {
    // The default partition holds for the body alone, and the body's result is passed back through
    // `withDefaultPart`.
    const EID inside = s.withDefaultPart<EID>(2, [](const ChangeScope& t) { return NewPerson(t, "two")->eid(); });
    EXPECT_EQ(PartitionOf(inside), 2);
    // Even asked of the innermost database, the pipeline's outermost Mut decides.
    s.withDefaultPart(3, [](const ChangeScope& t) {
      // The entity is created on the innermost database directly, but the context of the pipeline
      // goes along as an argument. That is how partition 3 can still be found.
      const EID e = MutOf(t.context())->mutableDb()->createEntity(t.context(), PersonType::get().eid(),
                                                                  {{PersonType::get().name.attr(), Value("three")}});
      EXPECT_EQ(PartitionOf(e), 3);
    });
    // The body is reached, so 4 is still a valid partition. It then throws, and the next line
    // checks that the default is back at 1 despite the exception.
    EXPECT_EQ(MessageOf([&] { s.withDefaultPart(4, [](const ChangeScope&) { throw std::runtime_error("x"); }); }), "x");
    EXPECT_EQ(PartitionOf(NewPerson(s, "one")->eid()), 1);
    // 5 and -1 lie just outside the accepted range on either side. Both bodies create an entity,
    // so the number is put to use and the refusal has to surface.
    EXPECT_EQ(MessageOf([&] { s.withDefaultPart(5, [](const ChangeScope& t) { NewPerson(t, "five"); }); }),
              "partition 5 is not 0 to 4");
    EXPECT_EQ(MessageOf([&] { s.withDefaultPart(-1, [](const ChangeScope& t) { NewPerson(t, "neg"); }); }),
              "partition -1 is not 0 to 4");
  });
}

TEST(Uniqueness, TheWrapperRefusesASecondHolder) {
  const auto db = SchemaDb();
  EntityPtr ada;
  // ada holds the name "ada" in this database, and every case below starts from it. A case that
  // succeeds therefore leaves nothing behind for the next.
  const auto base = RunChange(db, [&](const ChangeScope& s) { ada = NewPerson(s, "ada"); }).dbAfter;
  const Attribute name = P().name.attr();
  const std::string duplicate = "Cannot insert duplicate value ada for attribute test.Person/name which is marked as unique";
  struct Case {
    const char* what;
    std::function<void(const ChangeScope&)> body;
    std::string failure;  // empty: the change succeeds
  };
  // Puts two creations into one composite, so that a clash between them can only be found by
  // comparing the instructions' results with each other; the base database knows neither value.
  // The ids are drawn beforehand because the instructions take them as arguments.
  auto twoNew = [name](const ChangeScope& s, const std::string& a, const std::string& b) {
    const auto part = MutOf(s.context())->defaultPart();
    const EID x = impl::EidGen::freshEID(part), y = impl::EidGen::freshEID(part);
    const int64_t seed = 7;
    DBUtilFuncs::mutate(s.context(), std::make_shared<const AtomicComposite>(
                                         std::vector<InstructionPtr>{
                                             std::make_shared<const CreateEntity>(x, P().eid(), std::vector<AttrValue>{{name, Value(a)}}, seed),
                                             std::make_shared<const CreateEntity>(y, P().eid(), std::vector<AttrValue>{{name, Value(b)}}, seed)},
                                         seed));
  };
  // `first`, then the creation of an entity named `taken`, as one expansion.
  auto mutateAtOnce = [name](const ChangeScope& s, InstructionPtr first, const Value& taken) {
    // The first instruction is meant to free the value that the second one takes. A check against
    // the state before the expansion would refuse this, so the cases using it need the check to
    // count the retractions of the same expansion.
    const EID x = impl::EidGen::freshEID(MutOf(s.context())->defaultPart());
    DBUtilFuncs::mutate(s.context(), std::make_shared<const AtomicComposite>(
                                         std::vector<InstructionPtr>{
                                             std::move(first),
                                             std::make_shared<const CreateEntity>(x, P().eid(), std::vector<AttrValue>{{name, taken}}, 7)},
                                         7));
  };
  // With "eve" twice the composite must fail, with "eve" and "fay" it must pass. The pair shows
  // that the refusal depends on the equal values and not on the two creations sharing an
  // expansion.
  const Case cases[] = {
      {"another entity takes a held value", [](const ChangeScope& s) { NewPerson(s, "ada"); }, duplicate},
      {"the holder asserts it again", [&](const ChangeScope& s) { s.set(*ada, P().name, "ada"); }, ""},
      {"two new entities with one value in one expansion",
       [&](const ChangeScope& s) { twoNew(s, "eve", "eve"); },
       "Cannot insert duplicate value eve for attribute test.Person/name which is marked as unique"},
      {"two new entities with different values", [&](const ChangeScope& s) { twoNew(s, "eve", "fay"); }, ""},
      {"the holder lets go, then another takes it",
       [&](const ChangeScope& s) {
         s.set(*ada, P().name, "bea");
         NewPerson(s, "ada");
       },
       ""},
      // The index keeps each partition's values apart; the wrapper pools the partitions it is given.
      {"a new entity in another partition takes a held value",
       [](const ChangeScope& s) { s.withDefaultPart(2, [](const ChangeScope& t) { NewPerson(t, "ada"); }); }, duplicate},
      {"the holder changes its value and another takes the old one in one expansion",
       [&](const ChangeScope& s) {
         mutateAtOnce(s, std::make_shared<const Add>(ada->eid(), name, Value("bea"), 7), Value("ada"));
       },
       ""},
      {"the holder is retracted and another takes its value in one expansion",
       [&](const ChangeScope& s) {
         // Retracting the whole entity drops its name along with the rest, so the value is free
         // for the new entity without a separate write to the name.
         mutateAtOnce(s, std::make_shared<const RetractEntityInPartition>(ada->eid(), 7), Value("ada"));
       },
       ""},
  };
  for (const auto& c : cases) {
    const std::string got = MessageOf([&] {
      RunChange(base, [&](const ChangeScope& s) {
        // The wrapper has to be in the context before the body runs, because writes go through
        // whatever Mut the context holds at that moment. It is given all partitions, which the
        // case with partition 2 depends on.
        s.context().set(MutableDbFuncs::enforcingUniquenessConstraints(MutOf(s.context()), AllParts()));
        c.body(s);
      });
    });
    // MessageOf answers "<no failure>" when nothing was thrown, so an empty expectation is
    // translated into that text.
    EXPECT_EQ(got, c.failure.empty() ? "<no failure>" : c.failure) << c.what;
  }
}

TEST(Uniqueness, RefusedExpansionChangesNothing) {
  const auto db = SchemaDb();
  const Attribute name = P().name.attr();
  // The two creations share the name "eve", so the first would be valid alone and just the second
  // clashes. This shows whether a refused expansion leaves its valid part behind.
  auto composite = [name](const ChangeScope& s) {
    const EID x = impl::EidGen::freshEID(1), y = impl::EidGen::freshEID(1);
    DBUtilFuncs::mutate(s.context(),
                        std::make_shared<const AtomicComposite>(
                            std::vector<InstructionPtr>{
                                std::make_shared<const CreateEntity>(x, P().eid(), std::vector<AttrValue>{{name, Value("eve")}}, 1),
                                std::make_shared<const CreateEntity>(y, P().eid(), std::vector<AttrValue>{{name, Value("eve")}}, 1)},
                            1));
  };
  // Two ways to be refused: a name already held in the index, and a clash inside a single
  // expansion.
  const std::function<void(const ChangeScope&)> refused[] = {[](const ChangeScope& s) { NewPerson(s, "ada"); }, composite};
  for (const auto& body : refused) {
    RunChange(db, [&](const ChangeScope& s) {
      s.context().set(MutableDbFuncs::enforcingUniquenessConstraints(MutOf(s.context()), AllParts()));
      NewPerson(s, "ada");
      // The state is read from the innermost database, below the wrapper, so it shows what was
      // really written.
      const auto mdb = MutOf(s.context())->mutableDb();
      // The index is copied by value before the refused write, and the cache pointer and the
      // novelty's size are noted with it. All three must be the same afterwards.
      const impl::Index before = mdb->index();
      const auto cache = mdb->queryCache();
      const auto* novelty = s.meta().get(MutableNoveltyKey())->get();
      const int32_t size = novelty->size();
      // The exception is caught inside the change, so the change is still open and its state can
      // be examined right after the refusal.
      EXPECT_THROW(body(s), TxValidationException);
      EXPECT_TRUE(mdb->index() == before);
      EXPECT_EQ(mdb->queryCache(), cache);
      EXPECT_EQ(novelty->size(), size);
      EXPECT_EQ(std::get<DatomList>(mdb->queryIndex(query::LookupMany{name, Value("eve")})).size(), 0u);
    });
  }
}

TEST(Uniqueness, WithoutTheWrapperTheIndexStillRefuses) {
  const auto db = SchemaDb();
  EXPECT_EQ(MessageOf([&] {
              // Both persons are created in the default partition without any wrapper, so it is
              // the index's own check that refuses the second, with the same message as the
              // wrapper.
              RunChange(db, [](const ChangeScope& s) {
                NewPerson(s, "ada");
                NewPerson(s, "ada");
              });
            }),
            "Cannot insert duplicate value ada for attribute test.Person/name which is marked as unique");
}

// The index refuses the second holder after it has applied the creation's first operations; a caller
// that catches the refusal goes on with a change whose novelty and index hold none of them.
TEST(Uniqueness, AnExpansionRefusedPartWayLeavesTheChangesNoveltyAsItWas) {
  const auto db = SchemaDb();
  EntityPtr ada;
  const Change c = RunChange(db, [&](const ChangeScope& s) {
    ada = NewPerson(s, "ada");
    EXPECT_THROW(NewPerson(s, "ada"), TxValidationException);
  });
  const std::string e = std::to_string(ada->eid());
  // Each fact must begin with ada's id. The space after the id is part of the comparison, so that
  // id 12 does not also accept the facts of 123.
  for (const auto& fact : Facts(*c.novelty)) EXPECT_EQ(fact.substr(0, e.size() + 1), e + " ") << fact;
  // The type, the entity object and the name of the first person; the refused creation adds none.
  EXPECT_EQ(c.novelty->size(), 3);
  EXPECT_EQ(std::get<DatomList>(c.dbAfter->queryIndex(query::Column{P().name.attr()})).size(), 1u);
}

// A wrapper above the change's database gets the datoms of each expansion alone, while the change's
// novelty gathers all of them; the change's cache is replaced once the change wrote.
TEST(Change, EachExpansionsNoveltyHoldsItsOwnDatomsAndTheChangeGathersThem) {
  const auto db = SchemaDb();
  std::vector<std::multiset<std::string>> seen;
  EntityPtr ada;
  const Change c = RunChange(db, [&](const ChangeScope& s) {
    // The callback is installed above the change's database before the first write, so it is
    // called for each of the three expansions below.
    s.context().set(MutableDbFuncs::processingNovelty(MutOf(s.context()), [&](DbContext&, const Novelty& n, TX) {
      seen.push_back(Facts(n));
    }));
    ada = NewPerson(s, "ada");
    ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("a"));
    ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("b"));
  });
  const std::string nick = std::to_string(ada->eid()) + " " + std::to_string(P().nick.attr().attr) + " ";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].size(), 3u);  // type, entity object, name
  EXPECT_EQ(seen[1], (std::multiset<std::string>{nick + "a +"}));
  // The second nick displaces the first, and seen alone this expansion has both a retraction and
  // an assertion. The gathered novelty shows only "b", as "a" came and went within the change.
  EXPECT_EQ(seen[2], (std::multiset<std::string>{nick + "a -", nick + "b +"}));
  std::multiset<std::string> gathered = seen[0];
  gathered.insert(nick + "b +");  // "a" was asserted and retracted in one change
  EXPECT_EQ(Facts(*c.novelty), gathered);
  // Compared by pointer: this change wrote something, so it may not share the cache of the
  // database it started from.
  EXPECT_NE(c.dbAfter->queryCache(), db->queryCache());
}

// A bulk assertion keeps the datoms of entities new to an attribute as the index's own entries; what
// the expansion and the change record, and what later writes of the same change cancel or replace,
// must be what asserting the same values one by one records. Each case has some of its people hold a
// nick before the bulk assertion (their nicks are then reported datom by datom), gives some tags twice,
// and follows the bulk assertion with writes to its own facts.
TEST(Change, ABulkAssertionRecordsWhatOneByOneRecords) {
  struct Case {
    const char* what;
    int people;
    int nickedBefore;  // the first ones already hold a nick
    bool tagTwice;     // each person's first tag is given twice
    bool writeAfter;   // a nick replaced, one's tags cleared, a tag added, a friend replaced, afterwards
    bool alike;        // every person is given the same nick, tags and friend
  };
  const Case cases[] = {
      {"every entity new to the attributes", 300, 0, false, false, false},
      {"some entities with a nick before", 300, 7, false, false, false},
      {"tags given twice", 300, 0, true, false, false},
      {"later writes to the asserted facts", 300, 0, false, true, false},
      {"the same values for everyone", 300, 0, false, false, true},
      {"the same values for everyone, then some changed", 300, 3, true, true, true},
      {"all of it", 300, 5, true, true, false},
  };
  for (const Case& c : cases) {
    // The base is built anew for each case, since the number of people who already hold the nick
    // "old" differs. Their nicks come from an earlier change, so replacing them later records a
    // real retraction.
    const auto base = RunChange(SchemaDb(), [&](const ChangeScope& s) {
                        for (int i = 0; i < c.people; ++i) {
                          const auto person = NewPerson(s, "p" + std::to_string(i));
                          if (i < c.nickedBefore) ChangeScopeFuncs::set(s, *person, P().nick, std::optional<std::string>("old"));
                        }
                      }).dbAfter;
    std::vector<EID> people;
    // The ids are read back from the index, so their order is that of the name column. people[0]
    // need not be the person named "p0".
    const QueryResult named = base->queryIndex(query::Column{P().name.attr()});
    for (const Datom& d : std::get<DatomList>(named)) people.push_back(d.eid);
    ASSERT_EQ(people.size(), static_cast<size_t>(c.people)) << c.what;
    std::vector<EAV> values;
    // Each person gets a nick, two tags and a friend. For i = 4 these are "n4", "t1" (4 % 3), "u4"
    // and people[5]; the last person's friend is people[0]. When all are alike they are "n", "t0",
    // "u" and people[0]. That makes 1200 values for 300 people, or 1500 with the repeated tag.
    for (size_t i = 0; i < people.size(); ++i) {
      const std::string own = c.alike ? "" : std::to_string(i);
      values.push_back({people[i], P().nick.attr(), Value("n" + own)});
      values.push_back({people[i], P().tags.attr(), Value("t" + std::to_string(c.alike ? 0 : i % 3))});
      values.push_back({people[i], P().tags.attr(), Value("u" + own)});
      if (c.tagTwice) values.push_back({people[i], P().tags.attr(), Value("t" + std::to_string(c.alike ? 0 : i % 3))});
      values.push_back({people[i], P().friend_.attr(), Value(people[c.alike ? 0 : (i + 1) % people.size()])});
    }
    // Run at the end of both changes, so the later writes are the same for the bulk assertion and
    // the single ones. They reach facts asserted moments before, which tests that the bulk entries
    // can be cancelled and replaced like others.
    const auto after = [&](const ChangeScope& s) {
      if (!c.writeAfter) return;
      DBUtilFuncs::add(s.context(), people[0], P().nick.attr(), Value("renamed"));
      DBUtilFuncs::mutate(s.context(), std::make_shared<const RetractAttribute>(people[1], P().tags.attr(), 7));
      DBUtilFuncs::add(s.context(), people[2], P().tags.attr(), Value("extra"));
      DBUtilFuncs::add(s.context(), people[3], P().friend_.attr(), Value(people[4]));
    };
    std::multiset<std::string> bulkExpansion;
    const Change bulk = RunChange(base, [&](const ChangeScope& s) {
      // The result of `mutate` is the novelty of this expansion alone, taken before the later
      // writes. It is compared separately from the novelty of the whole change.
      bulkExpansion = Facts(*DBUtilFuncs::mutate(s.context(), std::make_shared<const AddAll>(values, 5)));
      after(s);
    });
    std::multiset<std::string> oneByOneExpansions;
    const Change oneByOne = RunChange(base, [&](const ChangeScope& s) {
      // Each add is an expansion of its own, so their facts are summed up to stand against the
      // single bulk expansion. As a multiset, the sum would also reveal a repeated tag that was
      // recorded twice.
      for (const EAV& v : values) {
        for (const auto& fact : Facts(*DBUtilFuncs::add(s.context(), v.eid, v.attr, v.value))) oneByOneExpansions.insert(fact);
      }
      after(s);
    });
    // One by one, a nick held before is retracted and asserted anew; a repeated tag changes nothing.
    EXPECT_EQ(bulkExpansion, oneByOneExpansions) << c.what;
    EXPECT_EQ(Facts(*bulk.novelty), Facts(*oneByOne.novelty)) << c.what;
    EXPECT_EQ(bulk.novelty->size(), oneByOne.novelty->size()) << c.what;
    EXPECT_EQ(bulk.novelty->isEmpty(), false) << c.what;
    // The bulk datoms share the assertion's tx: the keys of the bulk novelty are asked for as they are.
    const std::vector<Datom> recorded = bulk.novelty->toArray();
    EXPECT_TRUE(bulk.novelty->containsAll(recorded)) << c.what;
    // Membership takes the whole datom into account: the same fact with the opposite sign, or with
    // the next tx, must not be found.
    for (const Datom& d : recorded) {
      EXPECT_FALSE(bulk.novelty->contains(Datom{d.eid, d.attr, d.value, d.tx, !d.added})) << c.what << " " << ToString(d);
      EXPECT_FALSE(bulk.novelty->contains(Datom{d.eid, d.attr, d.value, d.tx + 1, d.added})) << c.what << " " << ToString(d);
    }
    // Equal novelties do not prove equal indexes, so the three columns are compared as well. They
    // pass through Facts because the two runs may differ in tx, which Facts leaves out.
    for (const Attribute a : {P().nick.attr(), P().tags.attr(), P().friend_.attr()}) {
      const QueryResult viaBulk = bulk.dbAfter->queryIndex(query::Column{a});
      const QueryResult viaOneByOne = oneByOne.dbAfter->queryIndex(query::Column{a});
      EXPECT_EQ(Facts(*NoveltyFuncs::toNovelty(std::get<DatomList>(viaBulk))),
                Facts(*NoveltyFuncs::toNovelty(std::get<DatomList>(viaOneByOne))))
          << c.what;
    }
  }
}

TEST(NewAndRegister, UnregisteredTypesAndRegistrationOnCreation) {
  // The type and its attribute are static, so the lambdas below can name them without a capture,
  // and they outlive every database that refers to them.
  static EntityType unknown("test.Unknown", "test", ReifyAs<Person>());
  static const auto& label = unknown.requiredValue<std::string>("label", StringSerializer());
  const auto db = SchemaDb();
  EXPECT_EQ(MessageOf([&] { RunChange(db, [](const ChangeScope& s) { unknown.new_(s, [](EntityBuilder::Target&) {}); }); }),
            "Entity type 'test.Unknown' is not registered.\nRegister it in your Plugin implementation, or use "
            "ChangeScope.register as mitigation");
  EntityPtr made;
  // The last argument, `true`, makes this change register an unknown type when an entity of it is
  // created. The same creation without it fails above.
  const Change c = RunChange(db,
                       [&](const ChangeScope& s) {
                         made = unknown.new_(s, [](EntityBuilder::Target& t) { t.set(label, "l"); });
                       },
                       true);
  EXPECT_EQ(DBUtilFuncs::entityTypeIdent(*c.dbAfter, unknown.eid()), "test.Unknown");
  EXPECT_EQ(EntityAttributeFuncs::get(*c.dbAfter, *made, label), "l");
  EXPECT_EQ(DBUtilFuncs::displayEntity(*c.dbAfter, made->eid()), "test.Unknown[" + std::to_string(made->eid()) + "]");
  // The type entity lists the built-in attributes and its own.
  std::vector<int32_t> possible;
  // The order of the attributes is not part of the test, so both lists are sorted before they are
  // compared.
  for (Attribute a : EntitiesImplFuncs::entityTypePossibleAttributes(*c.dbAfter, unknown.eid())) possible.push_back(a.attr);
  std::sort(possible.begin(), possible.end());
  std::vector<int32_t> expected{Entity::Type().attr().attr, Entity::EntityObject().attr().attr, label.attr().attr};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(possible, expected);
  // Registering again writes nothing.
  EXPECT_TRUE(RunChange(c.dbAfter, [](const ChangeScope& s) { s.register_(unknown); }).novelty->isEmpty());
  EXPECT_TRUE(RunChange(c.dbAfter, [](const ChangeScope& s) { s.register_(EntityType::Type()); }).novelty->isEmpty());
}

TEST(NewAndRegister, RegistrationReifiesEntitiesThatHaveNoObject) {
  static EntityType late("test.Late", "test", ReifyAs<Person>());
  // Entities of a type the database does not know yet, as a loaded snapshot leaves them.
  const auto typed = RunChange(DB::EMPTY(), [](const ChangeScope& s) {
                       DBUtilFuncs::mutate(s.context(), DBUtilFuncs::createUnknownEntityType("test.Late", {}));
                       for (int i = 0; i < 3; ++i) MutOf(s.context())->createEntity(s.context(), late.eid(), {});
                     }).dbAfter;
  // `auto` makes a copy of the list here, which is needed because the query result is a temporary.
  // The list is used again after the registration.
  const auto before = std::get<DatomList>(typed->queryIndex(query::LookupMany{Entity::Type().attr(), Value(late.eid())}));
  ASSERT_EQ(before.size(), 3u);
  for (const auto& d : before) EXPECT_FALSE(EntitiesImplFuncs::entity(*typed, d.eid));
  // The type entity exists but holds no object, so `register` creates it again with its object.
  const auto after = RunChange(typed, [](const ChangeScope& s) { s.register_(late); }).dbAfter;
  // The ids noted before must now each have an object carrying that same id: registration fills in
  // the existing entities and does not replace them.
  for (const auto& d : before) {
    const auto object = EntitiesImplFuncs::entity(*after, d.eid);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->eid(), d.eid);
  }
}

TEST(Upsert, FindsByTheUniqueKeyOrCreatesWithIt) {
  const auto db = SchemaDb();
  EntityPtr ada;
  const auto base = RunChange(db, [&](const ChangeScope& s) { ada = NewPerson(s, "ada"); }).dbAfter;
  // One builder serves both calls. It sets just the nick, so the name of the created entity can
  // only come from the key passed to `upsert`.
  const auto nick = EntityBuilder::of([](EntityBuilder::Target& t) { t.set(P().nick, std::optional<std::string>("n")); });
  EntityPtr found, made;
  const auto after = RunChange(base, [&](const ChangeScope& s) {
                       // "ada" is held, so the entity is found and the builder is applied to it;
                       // "bea" is not, so the next call creates a person with that name first.
                       found = ChangeScopeFuncs::upsert(s, P(), P().name, "ada", *nick);
                       made = ChangeScopeFuncs::upsert(s, P(), P().name, "bea", *nick);
                     }).dbAfter;
  EXPECT_EQ(found->eid(), ada->eid());
  EXPECT_NE(made->eid(), ada->eid());
  EXPECT_EQ(EntityAttributeFuncs::get(*after, *found, P().nick), "n");
  EXPECT_EQ(EntityAttributeFuncs::get(*after, *made, P().nick), "n");
  EXPECT_EQ(EntityAttributeFuncs::get(*after, *made, P().name), "bea");
  // The nick is not unique and could not single out one entity, so it is refused as a key.
  EXPECT_EQ(MessageOf([&] { RunChange(base, [&](const ChangeScope& s) { ChangeScopeFuncs::upsert(s, P(), P().nick, Value("n"), *nick); }); }),
            "attribute " + quill::records::RecordText(P().nick.attr()) + " is not unique");
}

TEST(RequireChangeScope, NeedsAMutableContext) {
  const std::string out = "Free entities require mutable context db to be updated. Open transaction with db.tx or setup "
                          "db to read with asOf(db)";
  // No context at all is bound here; in the block below one is bound, but it holds a plain
  // database value. Both are refused.
  EXPECT_THROW(ChangeScopeFuncs::requireChangeScope([](const ChangeScope&) {}), OutOfDbContext);
  {
    const ScopedDbContext bound(std::make_shared<DbContext>(SchemaDb()));
    EXPECT_EQ(MessageOf([] { ChangeScopeFuncs::requireChangeScope([](const ChangeScope&) {}); }), out);
  }
  // Writing through a context whose query API is a plain database value.
  DbContext readOnly(SchemaDb());
  EXPECT_THROW(DBUtilFuncs::add(readOnly, MakeEid(1, 1), P().nick.attr(), Value("n")), quill::util::TypeErrorException);
  // Nor is a query API that only wraps a change's mutable database, such as its read tracking.
  struct IgnoredReads final : ReadTrackingContext {
    void witness(PatternHash) override {}
  };
  RunChange(SchemaDb(), [](const ChangeScope& s) {
    const EID ada = NewPerson(s, "ada")->eid();
    // The tracking wrapper does not override `asMut` and so inherits the null answer, although the
    // API it wraps belongs to a running change.
    DbContext tracked(ReadTrackingFuncs::withReadTrackingContext(s.context().impl(), std::make_shared<IgnoredReads>()));
    EXPECT_THROW(DBUtilFuncs::add(tracked, ada, P().nick.attr(), Value("n")), quill::util::TypeErrorException);
    // The same write through the scope's own context succeeds, so the refusal above is due to the
    // wrapper and not to the entity or the value.
    EXPECT_NO_THROW(DBUtilFuncs::add(s.context(), ada, P().nick.attr(), Value("n")));
  });
  // The outer lambda ignores its scope: `requireChangeScope` has to find the running change
  // through the thread's context. The look-up below confirms that the person was written into that
  // change.
  const Change c = RunChange(SchemaDb(), [](const ChangeScope&) {
    ChangeScopeFuncs::requireChangeScope([](const ChangeScope& s) { NewPerson(s, "req"); });
  });
  EXPECT_TRUE(DBUtilFuncs::lookupOne(*c.dbAfter, P().name.attr(), Value("req")).has_value());
}

}  // namespace
