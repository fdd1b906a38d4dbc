/*
 * Tests the open-addressing maps and sets for int and long keys together with the hash arithmetic
 * beneath them. The early cases fix home slots, table sizes and fill limits as literal numbers,
 * and the expected growth, halving and iteration order follow from those. Key 0 turns up
 * throughout because it lives outside the probed slots and takes separate branches. The closing
 * cases run long pseudo-random sequences against std::map and std::set and compare at each step.
 */
#include "kernel/fastutil/extensions.h"
#include "kernel/fastutil/open_hash_map.h"
#include "kernel/fastutil/open_hash_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quill::fastutil {
namespace {

using util::IllegalArgumentException;

// Walks the explicit hasNext/next iterator, while KeysInOrder uses range-for, so both ways through
// a map are exercised.
template <class Map>
std::vector<typename Map::Entry> Entries(const Map& map) {
  std::vector<typename Map::Entry> out;
  for (auto it = map.entryIterator(); it.hasNext();) out.push_back(it.next());
  return out;
}

template <class Map>
std::vector<decltype(Map::Entry::key)> KeysInOrder(const Map& map) {
  std::vector<decltype(Map::Entry::key)> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

template <class Set>
auto ElementsInOrder(const Set& set) {
  std::vector<std::remove_cvref_t<decltype(*set.begin())>> out;
  for (auto e : set) out.push_back(e);
  return out;
}

TEST(HashCommonTest, ConstantsAndHomeSlots) {
  EXPECT_EQ(HashCommon::INT_PHI, 0x9E3779B9u);
  EXPECT_EQ(HashCommon::LONG_PHI, 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(Hash::DEFAULT_INITIAL_SIZE, 16);
  EXPECT_EQ(Hash::DEFAULT_LOAD_FACTOR, 0.75f);
  struct Case {
    int64_t key;
    int32_t intSlot;
    int32_t longSlot;
  };
  // Masking with 31 gives the home slot in the 32-slot table of a default container. The orders
  // expected further down rest on these slots: int keys 2, 1, 3 sit at 28, 14, 13 and long keys 1,
  // 3, 2 at 17, 10, 2.
  for (const Case& c : {Case{1, 14, 17}, Case{2, 28, 2}, Case{3, 13, 10}}) {
    EXPECT_EQ(HashCommon::mix(static_cast<int32_t>(c.key)) & 31, c.intSlot) << c.key;
    EXPECT_EQ(static_cast<int32_t>(HashCommon::mix(c.key)) & 31, c.longSlot) << c.key;
  }
}

TEST(HashCommonTest, TableSizesFillLimitsAndPowersOfTwo) {
  struct SizeCase {
    int32_t expected;
    int32_t size;
  };
  // The size is the smallest power of two, at least 2, that is no less than expected / 0.75: 24
  // gives exactly 32, while 25 gives 33.3 and so 64. The last case comes to exactly 1 << 30, the
  // largest power of two an int32_t holds.
  for (const SizeCase& c : {SizeCase{0, 2}, {1, 2}, {2, 4}, {3, 4}, {12, 16}, {16, 32}, {24, 32}, {25, 64},
                            {100, 256}, {805306368, 1 << 30}}) {
    EXPECT_EQ(HashCommon::arraySize(c.expected, 0.75f), c.size) << c.expected;
  }
  struct FillCase {
    int32_t n;
    int32_t fill;
  };
  for (const FillCase& c : {FillCase{2, 1}, {4, 3}, {32, 24}, {64, 48}, {128, 96}}) {
    EXPECT_EQ(HashCommon::maxFill(c.n, 0.75f), c.fill) << c.n;
  }
  // 0.99 * 2 rounds up to 2, so the limit is capped at n - 1. A probe for an absent key stops only
  // at an empty slot and would circle forever in a full table.
  EXPECT_EQ(HashCommon::maxFill(2, 0.99f), 1);  // at least one slot stays empty
  for (auto [x, p] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 1}, {22, 32}, {32, 32}, {33, 64}}) {
    EXPECT_EQ(HashCommon::nextPowerOfTwo(x), p) << x;
  }
  EXPECT_THAT([] { HashCommon::arraySize(1000000000, 0.75f); },
              testing::ThrowsMessage<IllegalArgumentException>(
                  testing::StrEq("Too large (1000000000 expected elements with load factor 0.75)")));
}

TEST(HashCommonTest, ConstructionChecksLoadFactorBeforeExpectedSize) {
  const auto badFactor =
      testing::ThrowsMessage<IllegalArgumentException>(testing::StrEq("Load factor must be greater than 0 and smaller than 1"));
  const auto badExpected =
      testing::ThrowsMessage<IllegalArgumentException>(testing::StrEq("The expected number of elements must be nonnegative"));
  // Both arguments are wrong here and the factor's message wins, which fixes the order of the
  // checks.
  EXPECT_THAT([] { Int2ObjectOpenHashMap<int>(-1, 1.0f); }, badFactor);
  EXPECT_THAT([] { Long2ObjectOpenHashMap<int>(16, 0.0f); }, badFactor);
  // NaN compares false with everything, so a check written as f <= 0 || f >= 1 would let it
  // through.
  EXPECT_THAT([] { IntOpenHashSet(16, std::nanf("")); }, badFactor);
  EXPECT_THAT([] { LongOpenHashSet(-1, 0.5f); }, badExpected);
  EXPECT_THAT([] { Int2ObjectOpenHashMap<int>(-5); }, badExpected);
  EXPECT_THROW(IntOpenHashSet(1000000000), IllegalArgumentException);
}

TEST(OpenHashMapTest, GrowthSequenceOfDefaultAndTinyMaps) {
  // 16 / 0.75 = 21.3, so the table starts with 32 slots and a fill limit of 24.
  Int2ObjectOpenHashMap<int> map;
  EXPECT_EQ(map.tableSize(), 32);
  std::vector<int32_t> sizes;
  for (int32_t k = 1; k <= 49; ++k) {
    map.put(k, k);
    sizes.push_back(map.tableSize());
  }
  // sizes[i] is the table size after i + 1 puts. The insert that finds the limit already reached
  // makes the table grow, sized for one element more than are stored: the 25th asks for 26 / 0.75
  // = 34.7, hence 64.
  EXPECT_EQ(sizes[23], 32);  // 24 entries
  EXPECT_EQ(sizes[24], 64);  // the 25th grows
  EXPECT_EQ(sizes[47], 64);
  EXPECT_EQ(sizes[48], 128);  // the 49th grows again

  for (int32_t expected : {0, 1}) {
    Int2ObjectOpenHashMap<int> tiny(expected);
    EXPECT_EQ(tiny.tableSize(), 2);
    // Two slots have a fill limit of 1, so the first key fits and the second asks for 3 / 0.75 = 4
    // slots.
    tiny.put(7, 7);
    EXPECT_EQ(tiny.tableSize(), 2);
    tiny.put(8, 8);
    EXPECT_EQ(tiny.tableSize(), 4);
  }

  IntOpenHashSet set;
  for (int32_t k = 1; k <= 25; ++k) set.add(k);
  EXPECT_EQ(set.tableSize(), 64);
  Long2ObjectOpenHashMap<int> longMap;
  // k << 40 leaves the low 32 bits at 0, so these keys differ only in their upper half.
  for (int64_t k = 1; k <= 25; ++k) longMap.put(k << 40, 1);
  EXPECT_EQ(longMap.tableSize(), 64);
}

TEST(OpenHashMapTest, ShrinksByHalvesButNotBelowItsStartOr16) {
  Int2ObjectOpenHashMap<int> map;
  for (int32_t k = 1; k <= 60; ++k) map.put(k, k);
  ASSERT_EQ(map.tableSize(), 128);
  // Halving needs size < maxFill / 4. With 128 slots the limit is 96, so 24 entries stay and 23
  // halve the table; with 64 slots it is 48, so 12 stay and 11 halve it.
  int32_t k = 60;
  while (map.size() > 24) map.remove(k--);
  EXPECT_EQ(map.tableSize(), 128);
  map.remove(k--);  // leaves 23 < 96 / 4
  EXPECT_EQ(map.size(), 23);
  EXPECT_EQ(map.tableSize(), 64);
  while (map.size() > 12) map.remove(k--);
  EXPECT_EQ(map.tableSize(), 64);
  map.remove(k--);  // 11 < 48 / 4
  EXPECT_EQ(map.tableSize(), 32);
  while (map.size() > 0) map.remove(k--);
  // 32 is the size at construction, and the table keeps it even when empty.
  EXPECT_EQ(map.tableSize(), 32);

  // These start with 2 slots, so the other floor applies: a table of DEFAULT_INITIAL_SIZE slots is
  // not halved. 100 keys grow it to 256, and the removals bring it back through 128, 64 and 32 to
  // 16.
  Int2ObjectOpenHashMap<int> small(0);
  IntOpenHashSet smallSet(0);
  for (int32_t i = 1; i <= 100; ++i) {
    small.put(i, i);
    smallSet.add(i);
  }
  for (int32_t i = 1; i <= 100; ++i) {
    small.remove(i);
    smallSet.remove(i);
  }
  EXPECT_EQ(small.tableSize(), 16);
  EXPECT_EQ(smallSet.tableSize(), 16);
}

TEST(OpenHashMapTest, IterationOrderIsKeyZeroThenSlotsDownwards) {
  Int2ObjectOpenHashMap<std::string> map;
  for (int32_t k : {1, 2, 3}) map.put(k, std::to_string(k));
  EXPECT_EQ(KeysInOrder(map), (std::vector<int32_t>{2, 1, 3}));
  // Key 0 has the reserved slot n and is returned before the downward scan begins, though it was
  // put last.
  map.put(0, "zero");
  EXPECT_EQ(KeysInOrder(map), (std::vector<int32_t>{0, 2, 1, 3}));
  const auto entries = Entries(map);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (IntEntry<std::string>{0, "zero"}));
  std::vector<std::string> values;
  for (auto it = map.valueIterator(); it.hasNext();) values.push_back(it.next());
  EXPECT_EQ(values, (std::vector<std::string>{"zero", "2", "1", "3"}));

  Long2ObjectOpenHashMap<int> longMap;
  for (int64_t k : {1, 2, 3}) longMap.put(k, 0);
  EXPECT_EQ(KeysInOrder(longMap), (std::vector<int64_t>{1, 3, 2}));

  IntOpenHashSet set;
  for (int32_t k : {3, 0, 1, 2}) set.add(k);
  EXPECT_EQ(ElementsInOrder(set), (std::vector<int32_t>{0, 2, 1, 3}));
  LongOpenHashSet longSet;
  for (int64_t k : {1, 2, 3}) longSet.add(k);
  EXPECT_EQ(ElementsInOrder(longSet), (std::vector<int64_t>{1, 3, 2}));
}

TEST(OpenHashMapTest, IteratorsFailPastTheEndAndRefuseRemoval) {
  Int2ObjectOpenHashMap<int> map;
  map.put(0, 1);
  auto entries = map.entryIterator();
  entries.next();
  EXPECT_FALSE(entries.hasNext());
  EXPECT_THROW(entries.next(), util::NoSuchElementException);
  EXPECT_THAT([&] { entries.remove(); }, testing::ThrowsMessage<util::UnsupportedOperationException>(
                                             testing::StrEq("Operation is not supported for read-only collection")));
  auto values = map.valueIterator();
  EXPECT_THROW(values.remove(), util::UnsupportedOperationException);
  IntOpenHashSet set;
  auto elements = set.iterator();
  EXPECT_THROW(elements.next(), util::NoSuchElementException);
}

// An iterator whose container lost its keys meanwhile would scan below slot 0: it fails instead of
// reading outside the table.
TEST(OpenHashMapTest, IteratorOverAChangedContainerFailsInsteadOfReadingBelowTheTable) {
  Long2ObjectOpenHashMap<int> map;
  map.put(7, 1);
  auto entries = map.entryIterator();
  map.remove(7);
  EXPECT_THROW(entries.next(), util::IllegalStateException);
  IntOpenHashSet set;
  set.add(7);
  // The iterator copies a count of 1 here, and the removal does not change that copy. next
  // therefore walks from slot 31 down past slot 0 without finding a key, until the check on pos
  // ends the walk.
  auto elements = set.iterator();
  set.remove(7);
  EXPECT_THROW(elements.next(), util::IllegalStateException);
}

TEST(OpenHashMapTest, KeyZeroAndReplacementSemantics) {
  Int2ObjectOpenHashMap<int> map;
  EXPECT_EQ(map.put(0, 10), std::nullopt);
  EXPECT_EQ(map.put(0, 11), 10);
  EXPECT_EQ(map.size(), 1);
  EXPECT_EQ(*map.get(0), 11);
  EXPECT_TRUE(map.containsKey(0));
  EXPECT_EQ(map.remove(0), 11);
  EXPECT_EQ(map.remove(0), std::nullopt);
  EXPECT_EQ(map.get(0), nullptr);
  EXPECT_EQ(map.remove(42), std::nullopt);
  EXPECT_EQ(map.size(), 0);

  // find(0) gives -(n + 1) when 0 is absent, and -pos - 1 turns that back into n, so place writes
  // the reserved slot and sets the flag. Key 0 counts in size but takes neither of the two table
  // slots.
  LongOpenHashSet one = LongOpenHashSet::of(0);
  EXPECT_EQ(one.size(), 1);
  EXPECT_TRUE(one.contains(0));
  EXPECT_EQ(ElementsInOrder(one), (std::vector<int64_t>{0}));
  EXPECT_EQ(one.tableSize(), 2);
  EXPECT_FALSE(one.add(0));
}

// Keys of one home slot form a cluster; one that starts at the last slot wraps to the front.
TEST(OpenHashMapTest, RemovalInsideAWrappingClusterKeepsEveryKeyFindable) {
  std::vector<int32_t> atLast, atFirst;
  // Searches upwards for three keys with home slot 31 and two with home slot 0. Put in this order
  // they fill 31, 0, 1 and then 2, 3: one cluster across the end of the table.
  for (int32_t k = 1; atLast.size() < 3 || atFirst.size() < 2; ++k) {
    const int32_t slot = HashCommon::mix(k) & 31;
    if (slot == 31 && atLast.size() < 3) atLast.push_back(k);
    if (slot == 0 && atFirst.size() < 2) atFirst.push_back(k);
  }
  std::vector<int32_t> all = atLast;
  all.insert(all.end(), atFirst.begin(), atFirst.end());
  // Each key takes a turn as the one removed. Without the first, the key in slot 0 moves to 31 and
  // those in 1, 2 and 3 each move down one, leaving slot 3 free. If they stayed put, find would
  // stop at the hole and miss them.
  for (size_t victim = 0; victim < all.size(); ++victim) {
    Int2ObjectOpenHashMap<int32_t> map;
    IntOpenHashSet set;
    for (int32_t k : all) {
      map.put(k, k * 2);
      set.add(k);
    }
    // Had the table grown, the slots computed with mask 31 would no longer describe it.
    ASSERT_EQ(map.tableSize(), 32);
    EXPECT_EQ(map.remove(all[victim]), all[victim] * 2);
    EXPECT_TRUE(set.remove(all[victim]));
    for (size_t i = 0; i < all.size(); ++i) {
      if (i == victim) continue;
      ASSERT_NE(map.get(all[i]), nullptr) << "victim " << victim << " lost " << all[i];
      EXPECT_EQ(*map.get(all[i]), all[i] * 2);
      EXPECT_TRUE(set.contains(all[i]));
    }
    EXPECT_FALSE(map.containsKey(all[victim]));
    EXPECT_EQ(map.size(), static_cast<int32_t>(all.size()) - 1);
  }
}

TEST(OpenHashMapTest, EqualityAndHash) {
  Int2ObjectOpenHashMap<std::string> a, b;
  for (int32_t k : {1, 5, 0, 9}) a.put(k, "v" + std::to_string(k));
  for (int32_t k : {9, 0, 5, 1}) b.put(k, "v" + std::to_string(k));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  b.put(5, "other");
  EXPECT_NE(a, b);
  EXPECT_EQ(Int2ObjectOpenHashMap<int>().hashCode(), 0);

  // Each slot adds key ^ hash(value); key 0 adds the value's hash alone.
  Int2ObjectOpenHashMap<int> ints;
  ints.put(3, 5);
  ints.put(0, 100);
  EXPECT_EQ(ints.hashCode(), (3 ^ 5) + 100);
  Long2ObjectOpenHashMap<int> longs;
  // The upper half of a long key is dropped from the hash, so this key counts as 3.
  longs.put((int64_t{7} << 32) | 3, 5);
  EXPECT_EQ(longs.hashCode(), 3 ^ 5);

  IntOpenHashSet s1, s2;
  for (int32_t k : {4, 0, -2}) s1.add(k);
  for (int32_t k : {-2, 4, 0}) s2.add(k);
  EXPECT_EQ(s1, s2);
  // A set sums its key hashes without key 0, so 4 + -2 = 2. Removing 0 below leaves the hash at 2,
  // and only equality tells the sets apart.
  EXPECT_EQ(s1.hashCode(), 2);
  s2.remove(0);
  EXPECT_NE(s1, s2);
  LongOpenHashSet l;
  l.add(int64_t{1} << 32 | 6);
  EXPECT_EQ(l.hashCode(), 6);
}

struct SelfMap;
struct SelfMap : Int2ObjectOpenHashMap<const SelfMap*> {};

TEST(OpenHashMapTest, AMapHoldingItselfHashesWithoutItself) {
  SelfMap map;
  map.put(5, &map);
  // The value that is the map itself counts as 0, leaving 5 ^ 0 = 5; hashing it in full would
  // recurse without end.
  EXPECT_EQ(map.hashCode(), 5);
  map.put(0, &map);
  EXPECT_EQ(map.hashCode(), 5);
}

TEST(OpenHashMapTest, PointerValuesCompareByTheirObjects) {
  Int2ObjectOpenHashMap<std::shared_ptr<std::string>> a, b;
  // Two separate strings with equal text, so comparing or hashing the bare pointers would tell the
  // maps apart.
  a.put(1, std::make_shared<std::string>("x"));
  b.put(1, std::make_shared<std::string>("x"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
}

TEST(OpenHashMapTest, EntryRecords) {
  // An entry hashes as 31 * key hash + value hash, and a null value counts as 0, hence 93 below.
  EXPECT_EQ((IntEntry<int>{3, 4}).hashCode(), 31 * 3 + 4);
  EXPECT_EQ((IntEntry<std::shared_ptr<int>>{3, nullptr}).hashCode(), 93);
  // Here the upper half of the key does count: 1 << 32 contributes 1, giving 31. A map's hashCode
  // drops that half, so the two key hashes are not interchangeable.
  EXPECT_EQ((LongEntry<int>{int64_t{1} << 32, 0}).hashCode(), 31);
  EXPECT_EQ((IntEntry<std::string>{-1, "a"}).toString(), "IntEntry(key=-1, value=a)");
  EXPECT_EQ((LongEntry<std::shared_ptr<int>>{4294967296, nullptr}).toString(),
            "LongEntry(key=4294967296, value=null)");
  EXPECT_EQ((IntEntry<std::shared_ptr<int>>{1, nullptr}), (IntEntry<std::shared_ptr<int>>{1, nullptr}));
  EXPECT_NE((IntEntry<int>{1, 2}), (IntEntry<int>{1, 3}));
}

TEST(OpenHashMapTest, PutAllCopyAndGetOrPut) {
  Int2ObjectOpenHashMap<int> source;
  // 41 keys from -140 to 140 with 0 among them, so copying also covers the reserved slot. 1000 is
  // not one of them, which is why target ends up one larger than source.
  for (int32_t k = -20; k <= 20; ++k) source.put(k * 7, k);
  Int2ObjectOpenHashMap<int> copy(source, 0.75f);
  EXPECT_EQ(copy, source);
  Int2ObjectOpenHashMap<int> target;
  target.put(1000, 1);
  target.putAll(Int2ObjectOpenHashMap<int>());
  EXPECT_EQ(target.size(), 1);
  target.putAll(source);
  EXPECT_EQ(target.size(), source.size() + 1);
  // Another load factor may give another layout, yet equality must regard the entries alone.
  Int2ObjectOpenHashMap<int> half(16, 0.5f);
  half.putAll(source);
  EXPECT_EQ(half, source);
  target.ensureCapacity(1000);
  EXPECT_EQ(target.tableSize(), 2048);
  EXPECT_THROW(target.ensureCapacity(1000000000), IllegalArgumentException);
  target.tryCapacity(3000);  // ceil(3000 / 0.75) = 4000 -> 4096
  EXPECT_EQ(target.tableSize(), 4096);
  target.tryCapacity(10);  // never shrinks
  EXPECT_EQ(target.tableSize(), 4096);
  // Reads the source keys back after the resizes; the value of key 0 has to move from the old slot
  // n to the new one.
  for (int32_t k = -20; k <= 20; ++k) EXPECT_EQ(*target.get(k * 7), k);

  Int2ObjectOpenHashMap<int> m;
  int calls = 0;
  EXPECT_EQ(MutableIntMapExtensionsFuncs::getOrPut(m, 4, [&] { return ++calls * 10; }), 10);
  EXPECT_EQ(MutableIntMapExtensionsFuncs::getOrPut(m, 4, [&] { return ++calls * 10; }), 10);
  EXPECT_EQ(calls, 1);
}

TEST(SetExtensionsTest, ContainsAllMapAndMapNotNull) {
  IntOpenHashSet set, sub, empty;
  for (int32_t k : {1, 2, 3}) set.add(k);
  sub.add(3);
  EXPECT_TRUE(IntSetExtensionsFuncs::containsAll(set, sub));
  EXPECT_TRUE(IntSetExtensionsFuncs::containsAll(set, empty));
  EXPECT_FALSE(IntSetExtensionsFuncs::containsAll(sub, set));
  // Results follow the iteration order 2, 1, 3 rather than the order of insertion.
  EXPECT_EQ(IntSetExtensionsFuncs::map(set, [](int32_t e) { return e * 10; }), (std::vector<int>{20, 10, 30}));
  EXPECT_EQ(IntSetExtensionsFuncs::mapNotNull(
                set, [](int32_t e) { return e == 1 ? std::nullopt : std::optional<std::string>(std::to_string(e)); }),
            (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(IntSetExtensionsFuncs::map(empty, [](int32_t e) { return e; }).empty());
  LongOpenHashSet ls, lsub;
  ls.add(5);
  lsub.add(6);
  EXPECT_FALSE(LongSetExtensionsFuncs::containsAll(ls, lsub));
}

// Random puts and removals with keys from a narrow range, so clusters form and wrap, against std::map.
template <class K>
void RunMapModel(uint32_t seed, K spread) {
  std::mt19937_64 rng(seed);
  // Starting at 2 slots makes the run pass through the small table sizes as well.
  OpenHashMap<K, int64_t> map(0);
  std::map<K, int64_t> model;
  for (int step = 0; step < 20000; ++step) {
    // Brings the random number into [-spread, spread): 60 gives the 120 keys from -60 to 59. The
    // remainder is taken unsigned, since a signed one could be negative.
    const K k = static_cast<K>(static_cast<int64_t>(rng() % (2 * static_cast<uint64_t>(spread))) - spread);
    switch (rng() % 4) {
      case 0:
      case 1: {
        const auto v = static_cast<int64_t>(rng());
        const auto previous = map.put(k, v);
        // The model is consulted before model[k] = v; afterwards the key would be present each
        // time and previous could not be checked.
        const auto it = model.find(k);
        ASSERT_EQ(previous.has_value(), it != model.end());
        if (previous) {
          ASSERT_EQ(*previous, it->second);
        }
        model[k] = v;
        break;
      }
      case 2: {
        const auto removed = map.remove(k);
        ASSERT_EQ(removed.has_value(), model.count(k) == 1);
        if (removed) {
          // operator[] would insert a missing key, but the assertion above has already left the
          // function in that case.
          ASSERT_EQ(*removed, model[k]);
        }
        model.erase(k);
        break;
      }
      default: {
        const int64_t* v = map.get(k);
        ASSERT_EQ(v != nullptr, model.count(k) == 1);
        if (v) {
          ASSERT_EQ(*v, model[k]);
        }
      }
    }
    ASSERT_EQ(map.size(), static_cast<int32_t>(model.size()));
  }
  std::map<K, int64_t> iterated;
  for (const auto& [k, v] : map) iterated.emplace(k, v);
  EXPECT_EQ(iterated, model);
}

TEST(OpenHashMapModelTest, IntMapAgreesWithStdMap) {
  for (uint32_t seed = 1; seed <= 4; ++seed) RunMapModel<int32_t>(seed, 60);
  RunMapModel<int32_t>(9, 5000);
}

TEST(OpenHashMapModelTest, LongMapAgreesWithStdMap) {
  for (uint32_t seed = 1; seed <= 4; ++seed) RunMapModel<int64_t>(seed, 60);
  // Among 1 << 41 possible keys a repeat is rare, so this run mostly exercises growth and keys
  // that need the upper 32 bits.
  RunMapModel<int64_t>(9, int64_t{1} << 40);
}

TEST(OpenHashSetModelTest, SetsAgreeWithStdSet) {
  std::mt19937 rng(7);
  IntOpenHashSet ints(0);
  LongOpenHashSet longs(0);
  std::set<int32_t> intModel;
  std::set<int64_t> longModel;
  for (int step = 0; step < 20000; ++step) {
    const int32_t k = static_cast<int32_t>(rng() % 200) - 100;
    if (rng() % 3 == 0) {
      ASSERT_EQ(ints.remove(k), intModel.erase(k) == 1);
    } else {
      ASSERT_EQ(ints.add(k), intModel.insert(k).second);
    }
    // Each k has its own long key, and 0 stays 0. The long set has no removal, so once the 200
    // possible keys are in, add must keep returning false.
    const int64_t lk = static_cast<int64_t>(k) * 1000003;
    ASSERT_EQ(longs.add(lk), longModel.insert(lk).second);
    ASSERT_EQ(ints.contains(k), intModel.count(k) == 1);
    ASSERT_EQ(ints.size(), static_cast<int32_t>(intModel.size()));
  }
  auto seen = ElementsInOrder(ints);
  EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()), intModel);
  // std::set would swallow an element delivered twice, so the length of the raw sequence is
  // compared too.
  EXPECT_EQ(seen.size(), intModel.size());
  auto longSeen = ElementsInOrder(longs);
  EXPECT_EQ(std::set<int64_t>(longSeen.begin(), longSeen.end()), longModel);
}

}  // namespace
}  // namespace quill::fastutil
