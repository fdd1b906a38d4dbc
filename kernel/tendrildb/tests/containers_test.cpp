// The editor-owned containers of the index: who edits in place and who copies, the replaceKey rules,
// and the hash map's handling of colliding keys.

#include "kernel/tendrildb/impl/index.h"
#include "kernel/tendrildb/impl/int_map_with_editor.h"
#include "kernel/tendrildb/impl/map_with_editor.h"
#include "kernel/tendrildb/impl/trie.h"
#include "kernel/tendrildb/impl/value_slice.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace tendrildb;
using namespace tendrildb::impl;

using Box = std::shared_ptr<int>;

TEST(IntMapWithEditor, OwnerEditsInPlaceOthersFork) {
  const Editor owner, other;
  auto map = IntMapWithEditor<Box>::keyValue(owner, 1, std::make_shared<int>(1));
  // The owning editor gets the very same object back, so its later writes show through every
  // pointer to this map.
  EXPECT_EQ(map->maybeForked(owner), map);
  auto fork = map->maybeForked(other);
  ASSERT_NE(fork, map);
  const Box two = std::make_shared<int>(2);
  fork->replaceKey(2, nullptr, &two);
  EXPECT_EQ(map->get(2), nullptr);
  EXPECT_EQ(fork->get(1)->get(), map->get(1)->get());  // values are shared, not copied
}

// The second argument of replaceKey is the value now under the key, null if absent; the third is
// the new value, null to remove.
TEST(IntMapWithEditor, ReplaceKeyRules) {
  const Editor owner;
  const Box a = std::make_shared<int>(7);
  const Box equal_but_other = std::make_shared<int>(7);
  auto map = IntMapWithEditor<Box>::keyValue(owner, 1, a);
  // Storing the object that is already there changes nothing and returns the same map.
  EXPECT_EQ(map->replaceKey(1, map->get(1), &a), map);
  EXPECT_EQ(map->get(1)->get(), a.get());
  map->replaceKey(1, map->get(1), &equal_but_other);  // equal by value, another object: stored
  EXPECT_EQ(map->get(1)->get(), equal_but_other.get());
  EXPECT_EQ(map->replaceKey(5, nullptr, nullptr), map);
  map->replaceKey(2, nullptr, &a);
  // Key 1 is still present, so the removal leaves a map to return.
  EXPECT_EQ(map->replaceKey(2, map->get(2), nullptr), map);
  EXPECT_EQ(map->replaceKey(1, map->get(1), nullptr), nullptr);  // the last key: the map is gone
}

TEST(MapWithEditor, ForkSharesUntilWritten) {
  const Editor owner, other;
  auto map = MapWithEditor<TX>::keyValue(owner, Value("a"), 1);
  // The result of put must be kept: it is the same object for the owner but a new one for another
  // editor.
  map = map->put(owner, Value("b"), 2);
  auto fork = map->put(other, Value("c"), 3);
  ASSERT_NE(fork, map);
  EXPECT_EQ(map->get(Value("c")), nullptr);
  EXPECT_EQ(*fork->get(Value("a")), 1);
  // Having been forked does not stop the owner from editing in place, and the fork does not see
  // the new key.
  EXPECT_EQ(map->put(owner, Value("d"), 4), map);
  EXPECT_EQ(fork->get(Value("d")), nullptr);
  EXPECT_EQ(map->remove(owner, Value("zz")), map);  // absent key: the map stays
  EXPECT_EQ(MapWithEditor<TX>::keyValue(owner, Value("x"), 1)->remove(owner, Value("x")), nullptr);
}

TEST(MapWithEditor, KeysWithOneHashStayApart) {
  const Editor editor;
  // The rest of the test depends on these collisions, so it stops here if the hashes ever differ.
  ASSERT_EQ(Value("Aa").Hash(), Value("BB").Hash());
  ASSERT_EQ(Value(5).Hash(), Value(int64_t{5}).Hash());
  auto map = MapWithEditor<TX>::keyValue(editor, Value("Aa"), 1);
  for (auto [key, tx] : {std::pair{Value("BB"), 2}, std::pair{Value(5), 3}, std::pair{Value(int64_t{5}), 4}}) {
    map = map->put(editor, key, tx);
  }
  // Two pairs of colliding keys still count as four entries; an int 5 and an int64_t 5 are
  // different keys.
  EXPECT_EQ(map->size(), 4);
  EXPECT_EQ(*map->get(Value("BB")), 2);
  EXPECT_EQ(*map->get(Value(int64_t{5})), 4);
  // Removing one key of a colliding pair must leave its partner reachable.
  map = map->remove(editor, Value("Aa"));
  EXPECT_EQ(map->get(Value("Aa")), nullptr);
  EXPECT_EQ(*map->get(Value("BB")), 2);
}

// Reads of an entity's few many values see them in the order a value map of the same values walks
// them: after building at once, adding and removing, with values whose hashes collide in part or whole.
TEST(ValueSlice, WalksInTheValueMapsOrder) {
  auto mapOrder = [](const std::shared_ptr<MapWithEditor<TX>>& map) {
    std::vector<std::pair<std::string, TX>> out;
    // The storage index is part of the label because values of different types, such as 5 and 5L,
    // could otherwise read alike. A null map yields an empty list.
    if (map) map->forEach([&](const Value& v, TX tx) { out.emplace_back(v.Text() + "/" + std::to_string(v.storage().index()), tx); });
    return out;
  };
  auto sliceOrder = [](const ValueSlice::Ptr& slice) {
    std::vector<std::pair<std::string, TX>> out;
    if (slice) {
      for (const auto& [v, tx] : slice->items()) out.emplace_back(v.Text() + "/" + std::to_string(v.storage().index()), tx);
    }
    return out;
  };
  // Small ints share their low hash bits; "Aa" and "BB" share a whole hash, as do 5 and 5L.
  const std::vector<Value> pool = {Value(0),  Value(1),    Value(32),   Value(64),   Value(1024), Value(33),
                                   Value("Aa"), Value("BB"), Value(5), Value(int64_t{5}), Value("x"), Value(true),
                                   Value(2.5), Value("tag"), Value(int64_t{1} << 40), Value(-1)};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<Value> values = pool;
    std::shuffle(values.begin(), values.end(), rng);
    // Keeps a random prefix of 1 to 16 values: a remainder of 3 keeps four. It is never empty, so
    // the later remainders by values.size() do not divide by zero.
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(1 + rng() % values.size()), values.end());
    const Editor editor;
    std::shared_ptr<MapWithEditor<TX>> map;
    std::vector<ValueSlice::Item> items;
    ValueSlice::Ptr grown;
    for (size_t i = 0; i < values.size(); ++i) {
      // The map, the item list and the grown slice take the same values in the same order, each
      // with its index as the TX, so only their own ordering can make them differ.
      map = map ? map->put(editor, values[i], static_cast<TX>(i)) : MapWithEditor<TX>::keyValue(editor, values[i], static_cast<TX>(i));
      items.emplace_back(values[i], static_cast<TX>(i));
      grown = grown ? grown->with(values[i], static_cast<TX>(i)) : ValueSlice::of({items.back()});
    }
    ASSERT_EQ(sliceOrder(ValueSlice::of(items)), mapOrder(map)) << round;
    ASSERT_EQ(sliceOrder(grown), mapOrder(map)) << round;
    // At most size - 1 picks are made, so at least one value survives: with four values, zero to
    // three picks.
    for (size_t removals = rng() % values.size(); removals > 0 && grown; --removals) {
      const Value& gone = values[rng() % values.size()];
      // Picks may repeat; one already removed is skipped but still uses up a turn.
      if (grown->get(gone) == nullptr) continue;
      grown = grown->without(gone);
      map = map->remove(editor, gone);
      ASSERT_EQ(sliceOrder(grown), mapOrder(map)) << round;
    }
  }
}

TEST(ArrayWithEditor, SlotWritesFollowTheEditorRule) {
  const Editor owner, other;
  using Pair = ArrayWithEditor<int, 2>;
  auto array = std::make_shared<Pair>(owner, std::array<int, 2>{1, 2});
  // The owner's write turns {1, 2} into {10, 2} in the same object.
  EXPECT_EQ(Pair::set(array, owner, 0, 10), array);
  EXPECT_EQ(array->array()[0], 10);
  auto copy = Pair::set(array, other, 1, 20);
  EXPECT_NE(copy, array);
  EXPECT_EQ(array->array()[1], 2);
  // The copy starts from the owner's edited {10, 2} and changes slot 1 alone, while the source
  // keeps its 2.
  EXPECT_EQ(copy->array(), (std::array<int, 2>{10, 20}));
}

TEST(ReduceDecisions, ConvertBothWays) {
  for (bool go_on : {true, false}) {
    EXPECT_EQ(RadixTrieReducibleFuncs::asRadixTrieReduceDecision(ReduceDecision{go_on}).continueReduce, go_on);
    EXPECT_EQ(RadixTrieReducibleFuncs::asReduceDecision(RadixTrieReduceDecision{go_on}).continueReduce, go_on);
  }
}

// Two separately made empty partitions differ although their contents match; a copy shares the
// tries, so it is equal and hashes alike.
TEST(Partitions, EqualOnlyWhenTheirTriesAreTheSameObjects) {
  const Partition a = Partition::empty();
  const Partition b = Partition::empty();
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b);
  const Partition copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.hashCode(), a.hashCode());
  // A reverse search from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(a.toString().rfind("Partition(aevt=AEVT(trie=", 0), 0u);
}

}  // namespace
