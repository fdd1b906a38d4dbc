// The index's fixed behaviour: what each assertion and retraction reports and where it is stored, the
// copy-on-write rule of editors, and the answer and failure of each query kind.

#include "kernel/base/editor.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/impl/index.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tendrildb;
using impl::Index;
using quill::util::Editor;

// The schema bits travel inside the Attribute itself, so the tests hand attributes to the index
// without registering them anywhere first.
Attribute Attr(int32_t id, int32_t schema) { return Attribute::Make(800000 + id, Schema(schema)); }

const Attribute kOne = Attr(1, 0);
const Attribute kMany = Attr(2, Schema::kMany);
const Attribute kIndexed = Attr(3, Schema::kIndexed);
const Attribute kUnique = Attr(4, Schema::kUnique);
const Attribute kRef = Attr(5, Schema::kRef);
const Attribute kRefMany = Attr(6, Schema::kRef | Schema::kMany);
const Attribute kRefUnique = Attr(7, Schema::kRef | Schema::kUnique);
const Attribute kRefIndexed = Attr(8, Schema::kRef | Schema::kIndexed);
const Attribute kIndexedMany = Attr(9, Schema::kIndexed | Schema::kMany);

// Both entities sit in partition 1 and kTarget in partition 0, so a reference from either one to
// kTarget crosses partitions. The RefsTo checks depend on that.
const EID kE1 = MakeEid(1, 3);
const EID kE2 = MakeEid(1, 9);
const EID kTarget = MakeEid(0, 100);

// Keeps reported datoms in the order the index reports them, so a test can check order as well as
// content. The sink captures this, so the recorder must stay in place for as long as a sink is in
// use.
struct Recorder {
  DatomList datoms;
  auto sink() {
    return [this](const Datom& d) { datoms.push_back(d); };
  }
};

// GoogleTest builds a fresh fixture for each test, so none of them sees another's datoms. Add and
// Remove pass the one fixture editor, which makes successive changes edit in place; a test that
// needs a copy brings its own Editor.
class IndexTest : public ::testing::Test {
 protected:
  // The result replaces the fixture's index and is returned as well. When add throws, the
  // assignment is never reached and the fixture keeps the handle it had.
  Index Add(EID e, Attribute a, Value v, TX tx) { return index = index.add(editor, e, a, std::move(v), tx, rec.sink()); }
  Index Remove(EID e, Attribute a, Value v) { return index = index.remove(editor, e, a, std::move(v), rec.sink()); }
  DatomList Query(IndexQuery q) const { return std::get<DatomList>(index.queryIndex(q)); }
  // The answer type comes from the query type, and std::get throws when the index answers with
  // another alternative, so each call also checks the kind of answer. Results are optional:
  // comparing one with a plain value fails when nothing was found.
  template <class K>
  typename K::Result Ask(K q) const {
    return std::get<typename K::Result>(index.queryIndex(IndexQuery(q)));
  }

  Editor editor;
  Index index = Index::Empty();
  Recorder rec;
};

// An entity's many values stay readable, removable and unrepeated as they outgrow the few kept
// together and move to a map of their own, in one change and in the next.
TEST_F(IndexTest, ManyValuesAcrossTheirGrowth) {
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    Add(kE1, kMany, Value("v" + std::to_string(i)), 10 + i);
    expected.push_back("v" + std::to_string(i));
    // The same editor edits in place, so this handle would compare equal even after a change. The
    // empty recorder and the unchanged count below are what show that the repeated "v0" did
    // nothing.
    const Index held = index;
    rec.datoms.clear();
    EXPECT_EQ(Add(kE1, kMany, Value("v0"), 99), held) << i;  // already held: nothing changes
    EXPECT_TRUE(rec.datoms.empty()) << i;
    EXPECT_EQ(Query(query::GetMany{kE1, kMany}).size(), expected.size()) << i;
  }
  const Index full = index;
  // A new editor does not own the current state, so the removal has to copy: full must still
  // answer with 40 values afterwards.
  const Editor next;
  index = index.remove(next, kE1, kMany, Value("v7"), rec.sink());
  // A retraction carries the transaction that asserted the value, as remove takes none of its own.
  // "v7" was added with i = 7, hence 10 + 7 = 17.
  EXPECT_EQ(rec.datoms.back(), (Datom{kE1, kMany, Value("v7"), 17, false}));
  EXPECT_EQ(std::get<DatomList>(full.queryIndex(query::GetMany{kE1, kMany})).size(), 40u);
  std::vector<std::string> got;
  for (const Datom& d : Query(query::GetMany{kE1, kMany})) got.push_back(*d.value.Get<std::string>());
  std::erase(expected, "v7");
  // The order in which GetMany lists values is not part of the contract here, so both sides are
  // sorted as text before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // The fixture's editor now works on an index made under next. "v7" is already gone, so its turn
  // in this loop is a removal of an absent value.
  for (int i = 0; i < 40; ++i) Remove(kE1, kMany, Value("v" + std::to_string(i)));
  EXPECT_TRUE(Query(query::GetMany{kE1, kMany}).empty());
  EXPECT_FALSE(Ask(query::Contains{kE1, kMany, Value("v3")}).has_value());
}

TEST_F(IndexTest, RepeatedAssertionReportsNothingAndKeepsTheIndex) {
  Add(kE1, kOne, Value("p"), 5);
  const Index before = index;
  rec.datoms.clear();
  // Any real change under a new editor would produce a copy that compares unequal, so the equality
  // below shows that a repeated assertion does not even copy.
  const Editor other;
  index = index.add(other, kE1, kOne, Value("p"), 6, rec.sink());
  EXPECT_TRUE(rec.datoms.empty());
  EXPECT_TRUE(index == before);
  // The stored transaction stays 5; repeating the assertion at 6 does not refresh it.
  EXPECT_EQ(Ask(query::Contains{kE1, kOne, Value("p")}), 5);
}

// Runs one replacement for each kind of single-valued attribute, since each kind keeps a different
// set of secondary entries that must follow the change.
TEST_F(IndexTest, ReplacingASingleValueReportsTheRetractionFirst) {
  struct Case {
    Attribute attr;
    Value old_value;
    Value new_value;
  };
  const Case cases[] = {
      {kOne, Value("p"), Value("q")},
      {kIndexed, Value("p"), Value("q")},
      {kUnique, Value(1), Value(2)},
      {kRef, Value(MakeEid(2, 7)), Value(MakeEid(3, 8))},
      {kRefUnique, Value(MakeEid(2, 7)), Value(MakeEid(3, 8))},
  };
  for (const auto& c : cases) {
    // The fixture editor has already changed earlier indexes by now, so this relies on Empty()
    // still giving an empty index after such edits.
    index = Index::Empty();
    rec.datoms.clear();
    Add(kE1, c.attr, c.old_value, 5);
    Add(kE1, c.attr, c.new_value, 6);
    // The retraction of the old value carries its own transaction, 5, and not the 6 that replaced
    // it. It comes before the new assertion, so a consumer applying datoms in order never sees two
    // values at once.
    EXPECT_EQ(rec.datoms, (DatomList{Datom{kE1, c.attr, c.old_value, 5, true}, Datom{kE1, c.attr, c.old_value, 5, false},
                                     Datom{kE1, c.attr, c.new_value, 6, true}}));
    EXPECT_EQ(Ask(query::GetOne{kE1, c.attr}), (Versioned{c.new_value, 6}));
    // The old value must vanish from whichever index finds entities by value: the reverse index
    // for references, the value index for indexed and unique attributes. kOne has neither and is
    // left out, because LookupMany refuses such an attribute with an exception.
    if (c.attr.schema().isRef()) {
      EXPECT_TRUE(Query(query::RefsTo{c.old_value.Int()}).empty());
      EXPECT_EQ(Query(query::RefsTo{c.new_value.Int()}), (DatomList{Datom{kE1, c.attr, c.new_value, 6, true}}));
    } else if (c.attr != kOne) {
      EXPECT_TRUE(Query(query::LookupMany{c.attr, c.old_value}).empty());
      EXPECT_EQ(Query(query::LookupMany{c.attr, c.new_value}), (DatomList{Datom{kE1, c.attr, c.new_value, 6, true}}));
    }
  }
}

TEST_F(IndexTest, FurtherManyValueReportsOnlyItsAssertion) {
  Add(kE1, kMany, Value("p"), 5);
  Add(kE1, kMany, Value("q"), 6);
  // One datom for each Add: a second value of a many-valued attribute joins the first, so there is
  // no retraction between them.
  EXPECT_EQ(rec.datoms.size(), 2u);
  EXPECT_TRUE(rec.datoms[1].added);
  EXPECT_EQ(Query(query::GetMany{kE1, kMany}).size(), 2u);
  rec.datoms.clear();
  Remove(kE1, kMany, Value("p"));
  EXPECT_EQ(rec.datoms, (DatomList{Datom{kE1, kMany, Value("p"), 5, false}}));
  rec.datoms.clear();
  const Index before = index;
  // The value is no longer held, so the second removal reports nothing and leaves the index equal
  // to what it was.
  Remove(kE1, kMany, Value("p"));
  EXPECT_TRUE(rec.datoms.empty());
  EXPECT_TRUE(index == before);
  EXPECT_EQ(Query(query::GetMany{kE1, kMany}), (DatomList{Datom{kE1, kMany, Value("q"), 6, true}}));
}

TEST_F(IndexTest, RemovingASingleValueTakesWhatTheEntityHolds) {
  Add(kE1, kIndexed, Value("v"), 5);
  rec.datoms.clear();
  // For a single-valued attribute the value passed to remove is not compared with the stored one:
  // asking for "w" still removes "v". Were the secondary entry looked up by "w", the one for "v"
  // would be left stale.
  Remove(kE1, kIndexed, Value("w"));
  // The retraction names the value that was stored, and the value index forgets it too.
  EXPECT_EQ(rec.datoms, (DatomList{Datom{kE1, kIndexed, Value("v"), 5, false}}));
  EXPECT_FALSE(Ask(query::GetOne{kE1, kIndexed}).has_value());
  EXPECT_TRUE(Query(query::LookupMany{kIndexed, Value("v")}).empty());
}

TEST_F(IndexTest, EachAttributeKindWritesOnlyItsTries) {
  Add(kE1, kOne, Value(1), 1);
  // Looking up by value on an attribute without a value index is an error, not an empty answer, so
  // a caller cannot mistake it for "no such value".
  EXPECT_THROW(Query(query::LookupMany{kOne, Value(1)}), quill::util::IllegalStateException);
  // References go to the reverse index whatever their indexed and unique bits say.
  Add(kE1, kRefIndexed, Value(kTarget), 2);
  EXPECT_EQ(Query(query::LookupMany{kRefIndexed, Value(kTarget)}), (DatomList{Datom{kE1, kRefIndexed, Value(kTarget), 2, true}}));
  EXPECT_EQ(Query(query::RefsTo{kTarget}), (DatomList{Datom{kE1, kRefIndexed, Value(kTarget), 2, true}}));
  // The same entity now points to the same target through two attributes. LookupMany answers for
  // one attribute only, while RefsTo gathers both, which gives the 2 expected below.
  Add(kE1, kRef, Value(kTarget), 3);
  EXPECT_EQ(Query(query::LookupMany{kRef, Value(kTarget)}), (DatomList{Datom{kE1, kRef, Value(kTarget), 3, true}}));
  // A reference of partition 1 to partition 0 lives in partition 1's reverse index.
  EXPECT_EQ(Query(query::RefsTo{kTarget, {0}}).size(), 0u);
  EXPECT_EQ(Query(query::RefsTo{kTarget, {1}}).size(), 2u);
}

TEST_F(IndexTest, EditorsShareOrCopy) {
  // The returned handles share state with the fixture's index. The next Add under the same editor
  // changes that state in place, so first sees kE2 as well and equals second.
  const Index first = Add(kE1, kOne, Value(1), 1);
  const Index second = Add(kE2, kOne, Value(2), 2);
  EXPECT_TRUE(first == second);  // the owner edits in place

  const Editor next;
  // The result is kept apart from the fixture's index on purpose, so that the old and the new
  // state can be queried side by side.
  const Index third = index.add(next, kE1, kMany, Value(3), 3, rec.sink());
  EXPECT_FALSE(third == second);
  EXPECT_TRUE(Query(query::GetMany{kE1, kMany}).empty());  // the old value is untouched
  EXPECT_EQ(std::get<DatomList>(third.queryIndex(query::GetMany{kE1, kMany})).size(), 1u);
  // third was made under next, so next owns it and this add edits it in place.
  const Index fourth = third.add(next, kE2, kMany, Value(4), 4, rec.sink());
  EXPECT_TRUE(fourth == third);
}

TEST_F(IndexTest, PartitionsByTopFourBits) {
  Add(MakeEid(1, 1), kOne, Value(1), 1);
  Add(MakeEid(4, 1), kOne, Value(4), 4);
  // The partition list restricts the answer to entities stored in those partitions; without a
  // list, as in the last Column query here, partition 1 is listed before partition 4.
  EXPECT_EQ(Query(query::Column{kOne, {4}}), (DatomList{Datom{MakeEid(4, 1), kOne, Value(4), 4, true}}));
  EXPECT_EQ(Query(query::Column{kOne, {1}}), (DatomList{Datom{MakeEid(1, 1), kOne, Value(1), 1, true}}));
  EXPECT_EQ(Query(query::Column{kOne}).front().eid, MakeEid(1, 1));
  // The partition is read from the bits as unsigned: these ids fall in partitions 5, 15, 15 and 8,
  // while the valid ones are 0 to 4. Negative ids must therefore fail by range and not slip
  // through as small numbers.
  const EID bad_ids[] = {0x50000001, static_cast<EID>(0xF0000001), -1, INT32_MIN};
  for (EID bad : bad_ids) {
    EXPECT_THROW(Add(bad, kOne, Value(1), 1), quill::util::IndexOutOfBoundsException) << bad;
    EXPECT_THROW(Remove(bad, kOne, Value(1)), quill::util::IndexOutOfBoundsException);
    EXPECT_THROW(index.entityExists(bad), quill::util::IndexOutOfBoundsException);
    EXPECT_THROW(Query(query::Entity{bad}), quill::util::IndexOutOfBoundsException);
    EXPECT_THROW(Query(query::GetMany{bad, kOne}), quill::util::IndexOutOfBoundsException);
    EXPECT_THROW(Ask(query::GetOne{bad, kOne}), quill::util::IndexOutOfBoundsException);
    EXPECT_THROW(Ask(query::Contains{bad, kOne, Value(1)}), quill::util::IndexOutOfBoundsException);
  }
  // One unknown partition fails the whole query, even though partition 0 in the same list is
  // valid.
  EXPECT_THROW(Query(query::Column{kOne, {0, 5}}), quill::util::IndexOutOfBoundsException);
  EXPECT_THROW(Query(query::RefsTo{kTarget, {-1}}), quill::util::IndexOutOfBoundsException);
}

TEST_F(IndexTest, ReferenceValuesMustBeEntityIds) {
  const Index before = index;
  for (Attribute a : {kRef, kRefMany, kRefUnique}) {
    EXPECT_THROW(Add(kE1, a, Value("x"), 1), quill::util::TypeErrorException);
    // A 64-bit integer is refused although 1 would fit an id: the type of the value decides, not
    // its size.
    EXPECT_THROW(Add(kE1, a, Value(int64_t{1}), 1), quill::util::TypeErrorException);
    EXPECT_TRUE(index == before);
  }
  EXPECT_THROW(Query(query::LookupMany{kRef, Value("x")}), quill::util::TypeErrorException);
  EXPECT_THROW(Ask(query::LookupUnique{kRefUnique, Value("x")}), quill::util::TypeErrorException);
  EXPECT_THROW(Ask(query::Contains{kE1, kRefMany, Value("x")}), quill::util::TypeErrorException);
  // A single-valued reference is simply compared with the stored value, so a value of the wrong
  // type gives "not held". The many-valued case above throws instead, even though the entity holds
  // nothing.
  EXPECT_FALSE(Ask(query::Contains{kE1, kRef, Value("x")}).has_value());
}

// Only the passing on of the exception is fixed here, not what the index holds after a sink has
// thrown.
TEST_F(IndexTest, SinkFailurePropagates) {
  EXPECT_THROW(index.add(editor, kE1, kOne, Value(1), 1, [](const Datom&) { throw std::runtime_error("sink"); }),
               std::runtime_error);
}

// The Entity query goes through the type: it takes the entity's type attribute, reads the possible
// attributes recorded on that type, and answers with the datoms of those attributes. A value whose
// attribute the type does not list stays stored but is left out.
TEST_F(IndexTest, EntityListsTheAttributesOfItsType) {
  const EID type = MakeEid(0, 700);
  const Attribute type_attr = builtin::EntityTypeAttr();
  const Attribute possible = builtin::PossibleAttributesAttr();
  Add(kE1, kOne, Value("x"), 1);
  Add(kE1, kMany, Value("m1"), 2);
  EXPECT_TRUE(Query(query::Entity{kE1}).empty());  // no type: no datoms
  EXPECT_FALSE(index.entityExists(kE1));
  Add(kE1, type_attr, Value(type), 3);
  // The type names its attributes by their numeric ids. It lives in partition 0 while kE1 lives in
  // partition 1, so the query has to cross partitions.
  Add(type, possible, Value(kOne.attr), 4);
  Add(type, possible, Value(type_attr.attr), 4);
  EXPECT_TRUE(index.entityExists(kE1));
  const auto datoms = Query(query::Entity{kE1});
  EXPECT_EQ(datoms.size(), 2u);  // kMany is not listed by the type
  for (const auto& d : datoms) EXPECT_TRUE(d.attr == kOne || d.attr == type_attr);
}

TEST_F(IndexTest, GetOneAndTheExistenceCheck) {
  const EID missing = MakeEid(1, 42);
  // The last field turns the existence check on. Without it a missing entity looks the same as a
  // missing value; with it the missing entity throws.
  EXPECT_FALSE(Ask(query::GetOne{missing, kOne, false}).has_value());
  try {
    Ask(query::GetOne{missing, kOne, true});
    ADD_FAILURE();
  } catch (const EntityDoesNotExistException& e) {
    EXPECT_EQ(std::string(e.what()), "entity does not exist " + std::to_string(missing));
  }
  Add(kE1, builtin::EntityTypeAttr(), Value(MakeEid(0, 700)), 1);
  // The type attribute alone makes an entity exist, so the check passes and only the value is
  // absent.
  EXPECT_FALSE(Ask(query::GetOne{kE1, kOne, true}).has_value());
  Add(kE1, kRef, Value(kTarget), 2);
  EXPECT_EQ(Ask(query::GetOne{kE1, kRef, true}), (Versioned{Value(kTarget), 2}));
  // GetMany also accepts single-valued attributes and answers with one datom or none.
  EXPECT_EQ(Query(query::GetMany{kE1, kRef}).size(), 1u);
  EXPECT_TRUE(Query(query::GetMany{kE1, kOne}).empty());
}

// Many ids at once, over several partitions: present only when each one is, as entityExists finds
// them, in ascending order or not; an id of an unknown partition fails as entityExists does.
TEST_F(IndexTest, EntitiesExistAsEachOneDoes) {
  // The step 1 + i % 7 leaves gaps: i runs 0, 1, 3, 7, 8, 10, 14 and on to 297. So 1002 falls
  // between held ids and 1400 lies past the last, 1297. Partition 2 is left out to serve as the
  // one without entities.
  std::vector<EID> present;
  for (const int32_t partition : {0, 1, 3, 4}) {
    for (int32_t i = 0; i < 300; i += 1 + i % 7) present.push_back(MakeEid(partition, 1000 + i));
  }
  for (const EID e : present) Add(e, builtin::EntityTypeAttr(), Value(MakeEid(0, 700)), 1);
  // Sorts a copy, comparing ids as unsigned so that partitions order by their number even where
  // the top bit is set.
  const auto ascending = [](std::vector<EID> eids) {
    std::sort(eids.begin(), eids.end(), [](EID a, EID b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); });
    return eids;
  };
  // No ids means nothing is missing, so the answer is true.
  EXPECT_TRUE(index.entitiesExist({}));
  EXPECT_TRUE(index.entitiesExist(ascending(present)));
  std::vector<EID> reversed = ascending(present);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_TRUE(index.entitiesExist(reversed));
  struct Case {
    const char* what;
    EID missing;
  };
  for (const Case& c : {Case{"between two held ids", MakeEid(1, 1002)}, Case{"past the last held id", MakeEid(3, 1400)},
                        Case{"in a partition without entities", MakeEid(2, 1000)}, Case{"below the first", MakeEid(0, 1)}}) {
    ASSERT_FALSE(index.entityExists(c.missing)) << c.what;
    std::vector<EID> eids = present;
    eids.push_back(c.missing);
    EXPECT_FALSE(index.entitiesExist(ascending(eids))) << c.what;
    // The missing id was appended at the end, after ids of partition 4, so this list is out of
    // order and the miss has to be found without relying on sorting.
    EXPECT_FALSE(index.entitiesExist(eids)) << c.what;
  }
  // Built by hand in unsigned arithmetic, since partition 9 sets the top bit. The shift binds
  // before the |, so this is id 1 in partition 9.
  const EID unknownPartition = static_cast<EID>(uint32_t{9} << kPartitionShift | 1);
  EXPECT_THROW(index.entityExists(unknownPartition), quill::util::IndexOutOfBoundsException);
  // The first id is held, so the answer is not settled as false before the unknown partition is
  // reached.
  EXPECT_THROW(index.entitiesExist(std::vector<EID>{present.front(), unknownPartition}),
               quill::util::IndexOutOfBoundsException);
}

// Uniqueness holds within a partition: entities of partitions 1 and 3 may both hold "u".
// LookupUnique returns the first hit in partition order, or in the order of the given list, so {3,
// 1} finds the entity of partition 3.
TEST_F(IndexTest, LookupsOfUniqueAttributes) {
  const EID in1 = MakeEid(1, 5), in3 = MakeEid(3, 5);
  Add(in1, kUnique, Value("u"), 1);
  Add(in3, kUnique, Value("u"), 2);
  EXPECT_EQ(Ask(query::LookupUnique{kUnique, Value("u")}), (VersionedEID{in1, 1}));
  EXPECT_EQ(Ask(query::LookupUnique{kUnique, Value("u"), {3, 1}}), (VersionedEID{in3, 2}));
  EXPECT_FALSE(Ask(query::LookupUnique{kUnique, Value("nope")}).has_value());
  EXPECT_EQ(Query(query::LookupMany{kUnique, Value("u")}),
            (DatomList{Datom{in1, kUnique, Value("u"), 1, true}, Datom{in3, kUnique, Value("u"), 2, true}}));
  try {
    // LookupUnique demands a unique attribute; being indexed is not enough.
    Ask(query::LookupUnique{kIndexed, Value("u")});
    ADD_FAILURE();
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "Failed requirement.");
  }
  try {
    Query(query::LookupMany{kMany, Value("u")});
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Can't lookup! Attribute is not indexed, probably you want to add @Indexed");
  }
}

TEST_F(IndexTest, UniqueEntryOfAnotherEntityIsNeverOverwritten) {
  // A second holder of a unique value is refused before any trie changes, whatever the writer checked.
  Add(kE1, kUnique, Value("p"), 1);
  Add(kE1, kRefUnique, Value(kTarget), 3);
  // Cleared after the setup, so the emptiness check after the loop covers only the refused
  // assertions.
  rec.datoms.clear();
  for (const Attribute a : {kUnique, kRefUnique}) {
    const Value v = a == kUnique ? Value("p") : Value(kTarget);
    const Index before = index;
    try {
      Add(kE2, a, v, 9);
      ADD_FAILURE() << a.attr;
    } catch (const TxValidationException& e) {
      // The message is compared in full, including the word null where an attribute would be
      // named, so any change of wording shows up here.
      EXPECT_EQ(std::string(e.what()), "Cannot insert duplicate value " + v.Text() + " for attribute null which is marked as unique");
    }
    EXPECT_TRUE(index == before);
    EXPECT_FALSE(Ask(query::GetOne{kE2, a}).has_value());
  }
  EXPECT_TRUE(rec.datoms.empty());
  EXPECT_EQ(Ask(query::LookupUnique{kUnique, Value("p")}), (VersionedEID{kE1, 1}));
  EXPECT_EQ(Query(query::RefsTo{kTarget}), (DatomList{Datom{kE1, kRefUnique, Value(kTarget), 3, true}}));
  // The holder itself may assert the value again, and after it lets go another entity may take it.
  Add(kE1, kUnique, Value("p"), 4);
  // Removing the value must also drop its unique entry, or the Add by kE2 that follows would be
  // refused as a duplicate.
  Remove(kE1, kUnique, Value("p"));
  Add(kE2, kUnique, Value("p"), 5);
  EXPECT_EQ(Ask(query::LookupUnique{kUnique, Value("p")}), (VersionedEID{kE2, 5}));
}

// Two entities share each value, so the first removals must drop one holder and keep the other,
// and the second ones take away the last holder. The value, reference and column queries must then
// all come back empty.
TEST_F(IndexTest, RemovalLeavesNoEmptyContainersBehind) {
  Add(kE1, kIndexedMany, Value("p"), 1);
  Add(kE2, kIndexedMany, Value("p"), 2);
  Add(kE1, kRefMany, Value(kTarget), 3);
  Add(kE2, kRefMany, Value(kTarget), 4);
  Remove(kE1, kIndexedMany, Value("p"));
  Remove(kE1, kRefMany, Value(kTarget));
  EXPECT_EQ(Query(query::LookupMany{kIndexedMany, Value("p")}), (DatomList{Datom{kE2, kIndexedMany, Value("p"), 2, true}}));
  EXPECT_EQ(Query(query::RefsTo{kTarget}), (DatomList{Datom{kE2, kRefMany, Value(kTarget), 4, true}}));
  Remove(kE2, kIndexedMany, Value("p"));
  Remove(kE2, kRefMany, Value(kTarget));
  EXPECT_TRUE(Query(query::LookupMany{kIndexedMany, Value("p")}).empty());
  EXPECT_TRUE(Query(query::RefsTo{kTarget}).empty());
  EXPECT_TRUE(Query(query::Column{kIndexedMany}).empty());
  EXPECT_TRUE(Query(query::Column{kRefMany}).empty());
  // Adding back under a new editor after everything went works from the emptied tries.
  const Editor next;
  index = index.add(next, kE1, kIndexedMany, Value("p"), 9, rec.sink());
  EXPECT_EQ(Query(query::LookupMany{kIndexedMany, Value("p")}).size(), 1u);
}

TEST_F(IndexTest, AddThenRemoveInOneChangeLeavesNothing) {
  // Both steps use the fixture's editor, so the value is added and taken out again within the same
  // editable state.
  Add(kE1, kMany, Value("x"), 1);
  Remove(kE1, kMany, Value("x"));
  EXPECT_FALSE(Ask(query::Contains{kE1, kMany, Value("x")}).has_value());
  EXPECT_TRUE(Query(query::GetMany{kE1, kMany}).empty());
  EXPECT_TRUE(Query(query::Column{kMany}).empty());
}

TEST_F(IndexTest, ContainsComparesTheValue) {
  Add(kE1, kOne, Value("v"), 7);
  Add(kE1, kRef, Value(kTarget), 8);
  EXPECT_EQ(Ask(query::Contains{kE1, kOne, Value("v")}), 7);
  // Unlike remove, which ignores the given value for a single-valued attribute, Contains answers
  // only when the stored value equals it.
  EXPECT_FALSE(Ask(query::Contains{kE1, kOne, Value("w")}).has_value());
  EXPECT_EQ(Ask(query::Contains{kE1, kRef, Value(kTarget)}), 8);
  EXPECT_FALSE(Ask(query::Contains{kE1, kRef, Value(kTarget + 1)}).has_value());
}

TEST_F(IndexTest, ColumnOfAnAbsentAttributeIsEmptyAndAllIsRefused) {
  EXPECT_TRUE(Query(query::Column{kOne}).empty());
  EXPECT_THROW(index.queryIndex(query::All{}), quill::util::TypeErrorException);
}

TEST_F(IndexTest, TextOfTheEmptyIndexListsFivePartitions) {
  const std::string text = Index::Empty().toString();
  // Starting rfind at position 0 makes it a prefix test: it returns 0 only if the text begins with
  // this string.
  EXPECT_EQ(text.rfind("Index(partitions=[Partition(aevt=AEVT(trie=", 0), 0u);
  size_t count = 0;
  // Each search resumes one character past the last hit. The leading "partitions=[" does not
  // count, because the match is case-sensitive and needs the bracket. The five hits agree with the
  // valid partition numbers 0 to 4.
  for (size_t at = text.find("Partition("); at != std::string::npos; at = text.find("Partition(", at + 1)) ++count;
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(text.substr(text.size() - 3), ")])");
}

}  // namespace
