// The index from datom patterns to subscriptions: moving a key between pattern sets, the order and
// repetition of look-ups, entries whose hashes only collide, and closing a subscription.

#include "kernel/rete/impl/pattern_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

namespace {

using namespace quill::kernel::rete;
using namespace quill::kernel::rete::impl;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Two attributes that differ in the first argument alone, so a test that tells them apart does not
// lean on their schemas.
const tendrildb::Attribute kName = tendrildb::Attribute::Make(11, tendrildb::Schema());
const tendrildb::Attribute kNick = tendrildb::Attribute::Make(12, tendrildb::Schema());

// Builds a new set on each call, so no two registrations share one. An empty list gives an empty
// set, not null.
LongSetPtr Hashes(std::initializer_list<int64_t> hashes) {
  auto set = std::make_shared<LongSet>();
  for (int64_t h : hashes) set->add(h);
  return set;
}

// A key that isn't registered, for which patternsOf gives null, comes out as an empty vector. The
// order is the set's own, so callers compare without order.
std::vector<int64_t> PatternsOf(const PatternIndex<int>& index, int key) {
  std::vector<int64_t> out;
  if (const LongSet* patterns = index.patternsOf(key)) {
    for (int64_t h : *patterns) out.push_back(h);
  }
  return out;
}

TEST(PatternIndex, UpdateMovesAKeyBetweenPatternSetsAndAnEmptySetUnregistersIt) {
  PatternIndex<int> index;
  index.update(1, Hashes({100, 200}));
  index.update(2, Hashes({100}));
  // Replaces the set of key 1 rather than adding to it: {100, 200} becomes {200, 300}, so 100 is
  // left to key 2 alone.
  index.update(1, Hashes({200, 300}));
  EXPECT_THAT(PatternsOf(index, 1), UnorderedElementsAre(200, 300));
  EXPECT_TRUE(index.hasPattern(100)) << "still the pattern of key 2";

  // Key 2 is the last one under 100, so the pattern goes with it, and patternsOf gives null
  // instead of an empty set.
  index.update(2, Hashes({}));
  EXPECT_FALSE(index.hasPattern(100));
  EXPECT_EQ(index.patternsOf(2), nullptr);
  EXPECT_EQ(index.keyCount(), 1u);

  index.update(1, Hashes({}));
  EXPECT_EQ(index.keyCount(), 0u);
  EXPECT_FALSE(index.hasPattern(200));
  EXPECT_FALSE(index.hasPattern(300));
}

TEST(PatternIndex, GetListsTheKeysOfEachOfTheDatomsPatternsInTheirOrder) {
  const tendrildb::Value value(std::string("ann"));
  const std::vector<int64_t> hashes = tendrildb::Pattern::patternHashes(7, kName, value);
  // Guards the reads of hashes[0] and hashes[1] below.
  ASSERT_GE(hashes.size(), 2u);
  PatternIndex<int> index;
  // Key 1 sits under the first two patterns and key 2 under the second, so the look-up gives 1,
  // then 1 and 2 in either order.
  index.update(1, Hashes({hashes[0], hashes[1]}));
  index.update(2, Hashes({hashes[1]}));
  const std::vector<int> keys = index.get(7, kName, value);
  ASSERT_EQ(keys.size(), 3u) << "a key under two of the datom's patterns is listed twice";
  EXPECT_EQ(keys[0], 1);
  EXPECT_THAT(std::vector<int>(keys.begin() + 1, keys.end()), UnorderedElementsAre(1, 2));

  EXPECT_THAT(index.get(8, kNick, tendrildb::Value(std::string("bob"))), IsEmpty());
}

TEST(SubscriptionsIndex, QueryDropsDatomEntriesThatOnlyCollideAndKeepsOpenOnes) {
  const tendrildb::Value value(std::string("ann"));
  SubscriptionsIndex index;
  // An entry for another attribute registered under the datom's own pattern: what a hash collision
  // would do.
  const int64_t datomPattern = tendrildb::Pattern::patternHash(7, kName, std::nullopt);
  // Names kNick but goes under the hash made for kName, so the look-up by hash finds it and only a
  // comparison with the entry's own attribute can drop it.
  auto collided = std::make_shared<DatomEntry>(nullptr, 7, kNick, std::nullopt, 0, nullptr);
  // Without an attribute the entry accepts both kName and kNick, which is why both queries below
  // return it.
  auto anyAttribute = std::make_shared<DatomEntry>(nullptr, 7, std::nullopt, std::nullopt, 1, nullptr);
  auto reads = std::make_shared<RevalidationEntry>(nullptr, 2, nullptr);
  // The returned subscriptions are dropped here, yet the entries are expected to stay: letting go
  // of one does not unregister its entry.
  index.sub(collided, Hashes({datomPattern}));
  index.sub(anyAttribute, Hashes({tendrildb::Pattern::patternHash(7, std::nullopt, std::nullopt)}));
  index.sub(reads, Hashes({datomPattern}));

  const std::vector<PatternIndexEntryPtr> forName = index.query(7, kName, value);
  EXPECT_THAT(forName, UnorderedElementsAre(PatternIndexEntryPtr(anyAttribute), PatternIndexEntryPtr(reads)));
  EXPECT_THAT(index.query(7, kNick, value), ElementsAre(PatternIndexEntryPtr(anyAttribute)));
}

TEST(SubscriptionsIndex, ClosingASubscriptionRemovesItsEntryFromEveryPattern) {
  const tendrildb::Value value(std::string("ann"));
  const std::vector<int64_t> hashes = tendrildb::Pattern::patternHashes(7, kName, value);
  SubscriptionsIndex index;
  auto reads = std::make_shared<RevalidationEntry>(nullptr, 0, nullptr);
  // One entry under two of the datom's patterns, so the query lists it twice until the
  // subscription is closed.
  const SubscriptionPtr subscription = index.sub(reads, Hashes({hashes.front(), hashes.back()}));
  EXPECT_THAT(index.query(7, kName, value), ElementsAre(PatternIndexEntryPtr(reads), PatternIndexEntryPtr(reads)));
  subscription->close();
  EXPECT_THAT(index.query(7, kName, value), IsEmpty());
  EXPECT_EQ(index.patternIndex().keyCount(), 0u);
  for (int64_t h : hashes) EXPECT_FALSE(index.patternIndex().hasPattern(h));
}

}  // namespace
