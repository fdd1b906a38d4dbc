/*
 * Checks a collection of asserted and retracted datoms in which a fact and its opposite cancel
 * when entity, attribute, value and transaction all agree. A MutableNovelty builds one under an
 * editor, in place until it is sealed; later edits go to a copy and leave the sealed novelty as it
 * was. The bulk ways in, addAll and addRun, are tested by feeding the same datoms one by one to a
 * second novelty and comparing the two. The remaining tests cover order, lookup, sums, copying
 * across threads and the mutators that refuse to work.
 */
#include "kernel/base/errors.h"
#include "kernel/tendrildb/novelty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace tendrildb;

// The two attributes differ in whether a second value under the same entity, attribute and
// transaction replaces the first (kOne) or joins it (kMany).
const Attribute kOne = Attribute::Make(700001, Schema(0));
const Attribute kMany = Attribute::Make(700002, Schema(Schema::kMany));

// A makes an assertion and R a retraction; they differ in the last field alone. Note the order:
// the helpers take the transaction before the value, while Datom has the value first.
Datom A(EID e, Attribute a, TX tx, Value v) { return Datom{e, a, std::move(v), tx, true}; }
Datom R(EID e, Attribute a, TX tx, Value v) { return Datom{e, a, std::move(v), tx, false}; }

// Sorted, so that comparing two results ignores the order in which a novelty yields its datoms.
// Repeated datoms stay repeated and would show up as a difference.
std::vector<std::string> Texts(const std::vector<Datom>& datoms) {
  std::vector<std::string> out;
  for (const auto& d : datoms) out.push_back(ToString(d));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Novelty, CancellationAndCounting) {
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    std::vector<Datom> remaining;
    // The novelty's own count, kept apart from remaining because the two can differ: x and then y
    // for kOne at transaction 5 leaves y alone, yet the size is 2, as a replacement raises the
    // count and takes nothing off.
    int32_t size;
  };
  // A pair cancels in either order, but a different transaction or value prevents it. So does a
  // different kind of value: an int 1 and an int64_t 1 are not the same fact, and both stay.
  const std::vector<Case> cases = {
      {"assert then retract", {A(1, kOne, 5, Value("x")), R(1, kOne, 5, Value("x"))}, {}, 0},
      {"retract then assert", {R(1, kOne, 5, Value("x")), A(1, kOne, 5, Value("x"))}, {}, 0},
      {"many: assert then retract", {A(1, kMany, 5, Value("x")), R(1, kMany, 5, Value("x"))}, {}, 0},
      {"other transaction", {A(1, kOne, 5, Value("x")), R(1, kOne, 6, Value("x"))},
       {A(1, kOne, 5, Value("x")), R(1, kOne, 6, Value("x"))}, 2},
      {"other value", {A(1, kOne, 5, Value("x")), R(1, kOne, 5, Value("y"))},
       {A(1, kOne, 5, Value("x")), R(1, kOne, 5, Value("y"))}, 2},
      {"one: later value replaces", {A(1, kOne, 5, Value("x")), A(1, kOne, 5, Value("y"))}, {A(1, kOne, 5, Value("y"))}, 2},
      {"many: both kept", {A(1, kMany, 5, Value("x")), A(1, kMany, 5, Value("y"))},
       {A(1, kMany, 5, Value("x")), A(1, kMany, 5, Value("y"))}, 2},
      {"many: one cancelled",
       {A(1, kMany, 5, Value("x")), A(1, kMany, 5, Value("y")), R(1, kMany, 5, Value("x"))},
       {A(1, kMany, 5, Value("y"))}, 1},
      {"value kinds differ", {A(1, kOne, 5, Value(1)), R(1, kOne, 5, Value(int64_t{1}))},
       {A(1, kOne, 5, Value(1)), R(1, kOne, 5, Value(int64_t{1}))}, 2},
  };
  for (const auto& c : cases) {
    const auto n = NoveltyFuncs::toNovelty(c.datoms);
    EXPECT_EQ(Texts(n->toArray()), Texts(c.remaining)) << c.name;
    EXPECT_EQ(n->size(), c.size) << c.name;
    // Emptiness is checked against the datoms that remain, not against the count.
    EXPECT_EQ(n->isEmpty(), c.remaining.empty()) << c.name;
  }
}

TEST(Novelty, ManyValuedKeyGoesWithItsLastValue) {
  MutableNovelty m;
  // x and y share one key, the entity, attribute and transaction, and so sit together in one set
  // of values.
  m.add(A(1, kMany, 5, Value("x")));
  m.add(A(1, kMany, 5, Value("y")));
  m.add(R(1, kMany, 5, Value("x")));
  m.add(R(1, kMany, 5, Value("y")));
  EXPECT_TRUE(m.isEmpty());
  // contains looks at the key and not the value, so an empty set left behind under the key would
  // still answer true here.
  EXPECT_FALSE(m.contains(A(1, kMany, 5, Value("y"))));
}

// The datoms' texts in the novelty's own order.
std::vector<std::string> InOrder(const std::vector<Datom>& datoms) {
  std::vector<std::string> out;
  for (const auto& d : datoms) out.push_back(ToString(d));
  return out;
}

// A large batch lands in the maps at once; whatever path it takes, the novelty must be the one that
// adding the datoms one by one makes: same datoms in the same order, same size, same cancellations.
TEST(Novelty, BatchAgreesWithOneByOne) {
  // Three datoms for each entity: one for kOne, then two for kMany, with values cycling through v0
  // to v4. From 1, i = 3, 4 and 5 give entity 2 the single value v3 and the many values v4 and v0.
  // A count of 300 therefore covers entities 1 to 100.
  auto manyDatoms = [](bool added, EID from, int count) {
    std::vector<Datom> out;
    for (int i = 0; i < count; ++i) {
      const EID e = from + i / 3;
      out.push_back(Datom{e, i % 3 == 0 ? kOne : kMany, Value("v" + std::to_string(i % 5)), 7, added});
    }
    return out;
  };
  // a is taken by value, so appending to it leaves the caller's list alone.
  auto plus = [](std::vector<Datom> a, const std::vector<Datom>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Datom> repeated = manyDatoms(true, 1, 200);
  // Entity 1 has v0 as its single value from i = 0; this one has the same key, so it must win.
  repeated.push_back(A(1, kOne, 7, Value("last")));       // a single value replaced within the batch
  repeated.push_back(A(2, kMany, 7, Value("v1")));        // a many value repeated
  struct Case {
    const char* name;
    std::vector<Datom> before;  // added one by one first
    std::vector<Datom> batch;
  };
  // The batch from 1 meets the earlier assertions from 50 at entities 50 to 79. There entity 50
  // goes from the single value v0 to v2 (i = 147), while v3 and v4 join its many values v1 and v2.
  // The 30 earlier retractions cover entities 1 to 10 with the same values as the batch, so those
  // facts cancel out.
  const std::vector<Case> cases = {
      {"assertions into an empty novelty", {}, manyDatoms(true, 1, 300)},
      {"retractions into an empty novelty", {}, manyDatoms(false, 1, 300)},
      {"repeated keys keep the last single value and every many value", {}, repeated},
      {"onto earlier assertions of the same and other keys", manyDatoms(true, 50, 90), manyDatoms(true, 1, 300)},
      {"cancelling earlier retractions", manyDatoms(false, 1, 30), manyDatoms(true, 1, 300)},
      {"a batch of both kinds that cancels itself", {}, plus(manyDatoms(true, 1, 100), manyDatoms(false, 1, 100))},
  };
  for (const auto& c : cases) {
    // Both start from the same earlier datoms, added one by one, so the batch step is the sole
    // difference between them.
    MutableNovelty single, batched;
    for (const auto& d : c.before) {
      single.add(d);
      batched.add(d);
    }
    for (const auto& d : c.batch) single.add(d);
    batched.addAll(c.batch);
    // Compared without sorting, since a batch must also leave the datoms in the same order.
    EXPECT_EQ(InOrder(batched.toArray()), InOrder(single.toArray())) << c.name;
    EXPECT_EQ(batched.size(), single.size()) << c.name;
  }
}

// A batch into a sealed novelty, or into a copy, leaves the original and its many-valued sets alone.
TEST(Novelty, BatchIntoASealedNoveltyCopiesIt) {
  MutableNovelty builder;
  std::vector<Datom> first;
  // Entities 0 to 99, each with one kMany value. The second batch uses the same keys with another
  // value, so it has to extend the very sets that the sealed novelty holds.
  for (int i = 0; i < 100; ++i) first.push_back(A(i, kMany, 5, Value("a")));
  builder.addAll(first);
  const NoveltyPtr sealed = builder.seal();
  const auto before = InOrder(sealed->toArray());
  std::vector<Datom> second;
  for (int i = 0; i < 100; ++i) second.push_back(A(i, kMany, 5, Value("b")));
  // The builder stays usable after seal, but has to go on with a copy.
  builder.addAll(second);
  EXPECT_EQ(InOrder(sealed->toArray()), before);
  // Two values, a and b, for each of the 100 entities.
  EXPECT_EQ(builder.size(), 200);
  EXPECT_NE(builder.novelty(), sealed);
}

// `count` entities from `from`, in key order: each one's single value, then each one's two many values.
std::vector<Datom> KeyOrdered(bool added, EID from, int count, TX tx = 7) {
  // Three datoms for each entity, so a count of 100 gives 300. From 1, entity 3 (i = 2) has the
  // single value one2 and the many values a and b2; the cases below name such values to hit facts
  // inside a run.
  std::vector<Datom> out;
  for (int i = 0; i < count; ++i) out.push_back(Datom{from + i, kOne, Value("one" + std::to_string(i)), tx, added});
  for (int i = 0; i < count; ++i) {
    out.push_back(Datom{from + i, kMany, Value("a"), tx, added});
    out.push_back(Datom{from + i, kMany, Value("b" + std::to_string(i)), tx, added});
  }
  return out;
}

// A run is kept whole or spread over the maps; either way the novelty holds what adding its datoms one
// by one leaves, and a datom added after it cancels or joins what the run holds.
TEST(Novelty, RunAgreesWithOneByOne) {
  auto reversed = [](std::vector<Datom> d) {
    std::reverse(d.begin(), d.end());
    return d;
  };
  struct Case {
    const char* name;
    std::vector<Datom> before;  // added one by one first
    std::vector<std::vector<Datom>> runs;
    std::vector<Datom> after;   // added one by one last
  };
  // One earlier retraction, one2 of entity 3, cancels a fact of the run; zz of entity 4 shares a
  // key but no value, so it stays. A second run at transaction 8 has disjoint keys because the
  // transaction is part of the key. Runs from 1 and from 50 share entities 50 to 100. The later
  // datoms remove one1, remove a but leave b4 on entity 5, replace one5, add c beside a and b6,
  // and bring in a new entity 900.
  const std::vector<Case> cases = {
      {"a run into an empty novelty", {}, {KeyOrdered(true, 1, 100)}, {}},
      {"a run of retractions", {}, {KeyOrdered(false, 1, 100)}, {}},
      {"a run beside earlier datoms of other keys", {A(500, kOne, 7, Value("x")), R(501, kMany, 7, Value("y"))},
       {KeyOrdered(true, 1, 100)}, {}},
      {"a run meeting an earlier retraction", {R(3, kOne, 7, Value("one2")), R(4, kMany, 7, Value("zz"))},
       {KeyOrdered(true, 1, 100)}, {}},
      {"two runs with disjoint keys", {}, {KeyOrdered(true, 1, 100), KeyOrdered(true, 1, 100, 8)}, {}},
      {"two runs sharing keys", {}, {KeyOrdered(true, 1, 100), KeyOrdered(true, 50, 100)}, {}},
      {"a run cancelled by a later run", {}, {KeyOrdered(true, 1, 100), KeyOrdered(false, 1, 100)}, {}},
      {"later datoms cancel, replace and join the run's facts", {}, {KeyOrdered(true, 1, 100)},
       {R(2, kOne, 7, Value("one1")), R(5, kMany, 7, Value("a")), A(6, kOne, 7, Value("new")),
        A(7, kMany, 7, Value("c")), A(900, kOne, 7, Value("x"))}},
      {"datoms out of key order", {}, {reversed(KeyOrdered(true, 1, 100))}, {}},
  };
  for (const auto& c : cases) {
    MutableNovelty single, runs;
    for (const auto& d : c.before) {
      single.add(d);
      runs.add(d);
    }
    for (const auto& run : c.runs) {
      for (const auto& d : run) single.add(d);
      // The run is handed over as a shared pointer to a const vector, so the novelty may keep it
      // as it is instead of copying it.
      runs.addRun(std::make_shared<const std::vector<Datom>>(run));
    }
    for (const auto& d : c.after) {
      single.add(d);
      runs.add(d);
    }
    const std::vector<Datom> held = single.toArray();
    // Sorted here, unlike in the batch test: a run promises the same datoms, not the same order.
    EXPECT_EQ(Texts(runs.toArray()), Texts(held)) << c.name;
    EXPECT_EQ(runs.size(), single.size()) << c.name;
    EXPECT_EQ(runs.isEmpty(), held.empty()) << c.name;
    EXPECT_TRUE(runs.containsAll(held)) << c.name;
    for (const auto& d : held) {
      // Asks for the opposite side of each held datom. A fact cancelled inside a run must not
      // still be found there, so both novelties have to give the same answer.
      EXPECT_EQ(runs.contains(Datom{d.eid, d.attr, d.value, d.tx, !d.added}),
                single.contains(Datom{d.eid, d.attr, d.value, d.tx, !d.added}))
          << c.name;
    }
  }
}

// A sealed novelty keeps its run when a copy cancels one of the run's facts; the run is never written.
TEST(Novelty, CopyOfASealedRunLeavesItWhole) {
  const auto datoms = std::make_shared<const std::vector<Datom>>(KeyOrdered(true, 1, 100));
  const NoveltyPtr sealed = NoveltyFuncs::ofRun(datoms);
  // A fresh Editor is not the one that built the sealed novelty, so add gives back a copy with
  // one0 of entity 1 cancelled.
  const auto copy = sealed->add(Editor(), R(1, kOne, 7, Value("one0")));
  EXPECT_FALSE(copy->contains(A(1, kOne, 7, Value("one0"))));
  // 300 datoms less the one cancelled; the retraction is used up with it and does not appear.
  EXPECT_EQ(copy->toArray().size(), 299u);
  EXPECT_TRUE(sealed->contains(A(1, kOne, 7, Value("one0"))));
  EXPECT_EQ(Texts(sealed->toArray()), Texts(*datoms));
  EXPECT_EQ(datoms->size(), 300u);
  EXPECT_EQ(ExpansionNovelty(datoms).datoms().data(), datoms->data());  // shared, not copied
}

TEST(Novelty, IteratorYieldsRetractionsFirst) {
  // Assertions and retractions are mixed in the input, so the order checked below must come from
  // the novelty and not from the order of adding.
  const auto n = NoveltyFuncs::toNovelty({A(1, kOne, 1, Value(1)), R(2, kOne, 1, Value(2)), A(3, kMany, 1, Value(3)),
                                          A(3, kMany, 1, Value(4)), R(4, kMany, 2, Value(5))});
  const auto all = n->toArray();
  ASSERT_EQ(all.size(), 5u);
  const auto first_assertion = std::find_if(all.begin(), all.end(), [](const Datom& d) { return d.added; });
  // No retraction follows the first assertion, so the datoms fall into two unbroken groups.
  EXPECT_TRUE(std::all_of(first_assertion, all.end(), [](const Datom& d) { return d.added; }));
  // The first assertion stands at index 2, right after the two retractions.
  EXPECT_EQ(first_assertion - all.begin(), 2);
  EXPECT_EQ(n->assertions().size(), 3u);
  EXPECT_EQ(n->retractions().size(), 2u);
}

TEST(Novelty, ContainsLooksAtKeyAndSideOnly) {
  const auto n = NoveltyFuncs::toNovelty({A(1, kOne, 5, Value("x"))});
  // The value differs, yet the answer is true: a match needs the same entity, attribute,
  // transaction and side.
  EXPECT_TRUE(n->contains(A(1, kOne, 5, Value("other"))));
  EXPECT_FALSE(n->contains(R(1, kOne, 5, Value("x"))));
  EXPECT_FALSE(n->contains(A(1, kOne, 6, Value("x"))));
  // Nothing is asked for, so nothing can be absent.
  EXPECT_TRUE(n->containsAll({}));
  EXPECT_TRUE(n->containsAll({A(1, kOne, 5, Value("x"))}));
  EXPECT_FALSE(n->containsAll({A(1, kOne, 5, Value("x")), A(2, kOne, 5, Value("x"))}));
}

TEST(Novelty, PlusChangesNeitherOperand) {
  const auto left = NoveltyFuncs::toNovelty({A(1, kMany, 5, Value("x")), A(1, kMany, 5, Value("y")), A(2, kOne, 5, Value(1))});
  const auto right = NoveltyFuncs::toNovelty({R(1, kMany, 5, Value("x")), A(3, kOne, 6, Value(3))});
  const auto sum = left->plus(*right);
  // The retraction cancels one value of a set inherited from the left operand.
  EXPECT_EQ(Texts(sum->toArray()), Texts({A(1, kMany, 5, Value("y")), A(2, kOne, 5, Value(1)), A(3, kOne, 6, Value(3))}));
  // Three datoms and two make five, less the assertion and retraction of x, which cancel.
  EXPECT_EQ(sum->size(), 3);
  EXPECT_EQ(Texts(left->toArray()),
            Texts({A(1, kMany, 5, Value("x")), A(1, kMany, 5, Value("y")), A(2, kOne, 5, Value(1))}));
  EXPECT_EQ(left->size(), 3);
  EXPECT_EQ(right->size(), 2);
  // Adding an empty novelty gives back the left operand itself, the same pointer and not an equal
  // copy.
  EXPECT_EQ(left->plus(*Novelty::Empty()), left);
  EXPECT_TRUE(sum->sealed());
}

TEST(Novelty, SharedEmptyStaysEmpty) {
  MutableNovelty m;
  // If a builder's first add wrote into the shared empty novelty, x would appear for everyone who
  // uses Empty().
  m.add(A(1, kOne, 5, Value("x")));
  EXPECT_EQ(m.size(), 1);
  EXPECT_TRUE(Novelty::Empty()->isEmpty());
  EXPECT_EQ(Novelty::Empty()->size(), 0);
  // Empty input yields the shared instance itself; this compares pointers.
  EXPECT_EQ(NoveltyFuncs::toNovelty({}), Novelty::Empty());
}

TEST(Novelty, OwnEditorEditsInPlaceUntilSealed) {
  MutableNovelty m;
  m.add(A(1, kOne, 5, Value("x")));
  // Kept to compare pointers: while nothing is sealed, adding through the same builder must not
  // create a new novelty.
  const auto building = m.novelty();
  m.add(A(2, kOne, 5, Value("y")));
  EXPECT_EQ(m.novelty(), building);  // in place
  const auto sealed = m.seal();
  EXPECT_TRUE(sealed->sealed());
  m.add(A(3, kOne, 5, Value("z")));
  // The builder has moved on to a copy, so z does not reach the sealed novelty, whose size stays
  // 2.
  EXPECT_NE(m.novelty(), sealed);
  EXPECT_EQ(sealed->size(), 2);
  // Even its own editor no longer edits a sealed novelty in place.
  const auto again = sealed->add(sealed->editor(), A(4, kOne, 5, Value("w")));
  EXPECT_NE(again, sealed);
  EXPECT_EQ(sealed->size(), 2);
  // Checked beside size, because the count and the datoms themselves could be disturbed
  // separately.
  EXPECT_EQ(sealed->toArray().size(), 2u);
}

TEST(Novelty, CopyOfANoveltyStillBeingBuiltIsNotDisturbedByLaterEdits) {
  MutableNovelty m;
  m.add(A(1, kMany, 5, Value("x")));
  // Taken before any seal, so the builder may still change this novelty in place.
  const auto snapshot_source = m.novelty();
  // The copy takes over the kMany set holding x. If it shared that set with the builder, the two
  // edits below would change the copy as well.
  const auto copy = snapshot_source->add(Editor(), A(2, kOne, 5, Value("c")));
  m.add(A(1, kMany, 5, Value("y")));  // the builder goes on in place
  m.add(R(1, kMany, 5, Value("x")));
  EXPECT_EQ(Texts(copy->toArray()), Texts({A(1, kMany, 5, Value("x")), A(2, kOne, 5, Value("c"))}));
  EXPECT_EQ(Texts(m.novelty()->toArray()), Texts({A(1, kMany, 5, Value("y"))}));
}

TEST(Novelty, SealedNoveltyIsCopiedFromManyThreadsAtOnce) {
  std::vector<Datom> datoms;
  for (int i = 0; i < 200; ++i) datoms.push_back(A(i, i % 2 ? kMany : kOne, 7, Value(i)));
  const auto sealed = NoveltyFuncs::toNovelty(datoms);
  // Sized before the threads start, so each writes to its own element and no lock or reallocation
  // is involved.
  std::vector<NoveltyPtr> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      MutableNovelty m(sealed, Editor());
      // Same entities, transaction and values as in the sealed novelty, so each retraction cancels
      // one assertion and the thread's copy ends up empty.
      for (int i = 0; i < 200; ++i) m.add(R(i, i % 2 ? kMany : kOne, 7, Value(i)));
      // One datom of the thread's own, with entity 1000 + t, which explains the expected size of
      // 1.
      m.add(A(1000 + static_cast<int>(t), kOne, 7, Value(1)));
      results[t] = m.seal();
    });
  }
  // The results may be read only after all threads have finished writing them.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r->size(), 1);
  EXPECT_EQ(sealed->size(), 200);
  EXPECT_EQ(sealed->toArray().size(), 200u);
}

TEST(Novelty, DeduplicateValuesForgetsTransactions) {
  // The assertion is at transaction 5 and the retraction at 6, so the novelty keeps both; without
  // transactions they are opposites and leave nothing.
  EXPECT_TRUE(NoveltyFuncs::deduplicateValues(
                  *NoveltyFuncs::toNovelty({A(1, kOne, 5, Value("x")), R(1, kOne, 6, Value("x"))}))
                  .empty());
  // The same value asserted in two transactions collapses to one entry.
  EXPECT_EQ(NoveltyFuncs::deduplicateValues(
                *NoveltyFuncs::toNovelty({A(1, kOne, 5, Value("x")), A(1, kOne, 6, Value("x"))})),
            (std::vector<EAVa>{EAVa{1, kOne, Value("x"), true}}));
  const auto mixed = NoveltyFuncs::deduplicateValues(
      *NoveltyFuncs::toNovelty({A(1, kOne, 5, Value("new")), R(1, kOne, 5, Value("old"))}));
  // Different values do not cancel, and the retraction of the old value comes before the assertion
  // of the new one, although it was added second.
  EXPECT_EQ(mixed, (std::vector<EAVa>{EAVa{1, kOne, Value("old"), false}, EAVa{1, kOne, Value("new"), true}}));
}

TEST(Novelty, CollectionMutatorsFail) {
  // ADD_FAILURE is reached if the call returns normally. An exception of another type is not
  // caught here and fails the test as well.
  const auto expect_read_only = [](auto&& call) {
    try {
      call();
      ADD_FAILURE();
    } catch (const quill::util::UnsupportedOperationException& e) {
      EXPECT_STREQ(e.what(), "Operation is not supported for read-only collection");
    }
  };
  const Datom d = A(1, kOne, 5, Value("x"));
  // These are the forms without an editor, called on the class itself. The add that takes an
  // editor is the one that yields a changed novelty.
  expect_read_only([&] { Novelty::add(d); });
  expect_read_only([&] { Novelty::addAll({d}); });
  expect_read_only([&] { Novelty::remove(d); });
  expect_read_only([&] { Novelty::removeIf([](const Datom&) { return true; }); });
}

}  // namespace
