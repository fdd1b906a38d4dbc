#include "kernel/persistent/persistent_hash_map.h"
#include "kernel/persistent/persistent_hash_set.h"

#include "kernel/base/tests/dropped_versions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quill::util {
namespace {

// Hashes that put many keys on one path, so that deep chains and whole-hash collisions occur.
struct ModSeven {
  int32_t operator()(int64_t k) const { return static_cast<int32_t>(k % 7); }
};
struct Constant {
  int32_t operator()(int64_t) const { return 42; }
};

template <class Map>
std::map<int64_t, int64_t> Contents(const Map& m) {
  std::map<int64_t, int64_t> out;
  for (const auto& [k, v] : m) EXPECT_TRUE(out.emplace(k, v).second) << "key seen twice: " << k;
  return out;
}

TEST(PersistentHashMapTest, EditsLeaveTheOldMapAsItWas) {
  const PersistentHashMap<std::string, int> empty;
  const auto one = empty.put("a", 1);
  const auto two = one.put("b", 2);
  const auto replaced = two.put("a", 10);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(one.size(), 1);
  EXPECT_EQ(two.size(), 2);
  EXPECT_EQ(replaced.size(), 2);
  EXPECT_EQ(*two.get("a"), 1);
  EXPECT_EQ(*replaced.get("a"), 10);
  EXPECT_EQ(empty.get("a"), nullptr);
  const auto removed = replaced.remove("a");
  EXPECT_FALSE(removed.containsKey("a"));
  EXPECT_TRUE(replaced.containsKey("a"));
  EXPECT_EQ(removed.remove("zzz"), removed);
  EXPECT_EQ(removed.remove("zzz").size(), 1);
}

TEST(PersistentHashMapTest, ConditionalRemoval) {
  const auto m = PersistentHashMap<std::string, int>().put("k", 1).put("j", 2);
  EXPECT_EQ(m.remove("k", 2).size(), 2);  // other value: kept
  EXPECT_EQ(m.remove("absent", 1).size(), 2);
  EXPECT_FALSE(m.remove("k", 1).containsKey("k"));
  auto b = m.builder();
  EXPECT_FALSE(b.remove("j", 3));
  EXPECT_TRUE(b.containsKey("j"));
  EXPECT_TRUE(b.remove("j", 2));
  EXPECT_FALSE(b.containsKey("j"));
  EXPECT_EQ(b.size(), 1);
  EXPECT_EQ(b.remove("j"), std::nullopt);
  EXPECT_EQ(b.remove("k"), 1);
  EXPECT_TRUE(m.containsKey("j"));
}

TEST(PersistentHashMapTest, BuilderEditsInPlaceUntilItsSnapshot) {
  PersistentHashMap<int64_t, int64_t> source;
  for (int64_t k = 0; k < 200; ++k) source = source.put(k, k);
  auto builder = source.builder();
  for (int64_t k = 0; k < 200; k += 2) builder.put(k, -k);
  builder.remove(1);
  EXPECT_EQ(Contents(source).at(0 + 2), 2);  // the source is untouched
  EXPECT_EQ(source.size(), 200);
  const auto first = builder.build();
  const auto firstContents = Contents(first);
  for (int64_t k = 0; k < 200; ++k) builder.put(k, 1000 + k);  // must copy what the snapshot shares
  builder.remove(3);
  const auto second = builder.build();
  EXPECT_EQ(Contents(first), firstContents);
  EXPECT_EQ(first.size(), 199);
  EXPECT_EQ(*first.get(2), -2);
  EXPECT_EQ(*second.get(2), 1002);
  EXPECT_EQ(second.size(), 199);  // 1 came back, 3 went
  EXPECT_EQ(*source.get(2), 2);
}

TEST(PersistentHashMapTest, EqualityHashAndText) {
  PersistentHashMap<int64_t, int64_t> a, b;
  for (int64_t k : {5, 1, 99, -4}) a = a.put(k, k * 3);
  for (int64_t k : {-4, 99, 1, 5}) b = b.put(k, k * 3);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_NE(a, b.put(5, 0));
  EXPECT_NE(a, b.remove(5));
  using LongMap = PersistentHashMap<int64_t, int64_t>;
  using TextMap = PersistentHashMap<std::string, int64_t>;
  EXPECT_EQ(LongMap().hashCode(), 0);
  // Sum of hash(key) ^ hash(value): 7 ^ 2 = 5 for a long key and value.
  EXPECT_EQ(LongMap().put(7, 2).hashCode(), 5);
  EXPECT_EQ(TextMap().put("abc", 1).toString(), "{abc=1}");
  EXPECT_EQ(TextMap().toString(), "{}");
  EXPECT_THAT(TextMap().put("a", 1).put("b", 2).toString(), testing::AnyOf("{a=1, b=2}", "{b=2, a=1}"));
}

TEST(PersistentHashSetTest, AddRemoveBuildAndCompare) {
  const PersistentHashSet<std::string> empty;
  const auto ab = empty.add("a").add("b");
  EXPECT_EQ(ab.size(), 2);
  EXPECT_TRUE(ab.contains("a"));
  EXPECT_FALSE(empty.contains("a"));
  EXPECT_EQ(ab.add("a"), ab);
  auto builder = ab.builder();
  EXPECT_FALSE(builder.add("a"));
  EXPECT_TRUE(builder.add("c"));
  EXPECT_TRUE(builder.remove("a"));
  EXPECT_FALSE(builder.remove("a"));
  const auto bc = builder.build();
  builder.add("d");
  EXPECT_EQ(bc, empty.add("c").add("b"));
  EXPECT_EQ(bc.hashCode(), empty.add("b").add("c").hashCode());
  EXPECT_TRUE(ab.contains("a"));
  EXPECT_FALSE(bc.contains("d"));
  EXPECT_EQ(empty.add("x").toString(), "[x]");
  EXPECT_THAT(bc.toString(), testing::AnyOf("[b, c]", "[c, b]"));
  std::set<std::string> seen(bc.begin(), bc.end());
  EXPECT_EQ(seen, (std::set<std::string>{"b", "c"}));
}

// Random edits, through plain edits and through builders that keep editing after a snapshot, against
// std::map; every version kept along the way must still hold exactly what its model held.
template <class Hash>
void RunModel(uint32_t seed, int64_t keySpace) {
  using Map = PersistentHashMap<int64_t, int64_t, Hash>;
  struct Version {
    Map map;
    std::map<int64_t, int64_t> model;
  };
  std::mt19937_64 rng(seed);
  Map current;
  std::map<int64_t, int64_t> model;
  std::vector<Version> versions;
  for (int round = 0; round < 120; ++round) {
    if (rng() % 3 == 0) {
      for (int op = 0; op < 10; ++op) {
        const auto k = static_cast<int64_t>(rng() % static_cast<uint64_t>(keySpace));
        if (rng() % 3 == 0) {
          current = current.remove(k);
          model.erase(k);
        } else {
          const auto v = static_cast<int64_t>(rng() % 1000);
          current = current.put(k, v);
          model[k] = v;
        }
        versions.push_back({current, model});
      }
      continue;
    }
    auto builder = current.builder();
    for (int snapshot = 0; snapshot < 3; ++snapshot) {
      for (int op = 0; op < 15; ++op) {
        const auto k = static_cast<int64_t>(rng() % static_cast<uint64_t>(keySpace));
        switch (rng() % 4) {
          case 0: {
            const auto removed = builder.remove(k);
            ASSERT_EQ(removed.has_value(), model.count(k) == 1);
            model.erase(k);
            break;
          }
          case 1: {
            const auto v = static_cast<int64_t>(rng() % 3);
            const bool expected = model.count(k) == 1 && model[k] == v;
            ASSERT_EQ(builder.remove(k, v), expected);
            if (expected) model.erase(k);
            break;
          }
          default: {
            const auto v = static_cast<int64_t>(rng() % 3);
            builder.put(k, v);
            model[k] = v;
          }
        }
        ASSERT_EQ(builder.size(), static_cast<int32_t>(model.size()));
      }
      current = builder.build();
      versions.push_back({current, model});
    }
  }
  for (const Version& v : versions) {
    ASSERT_EQ(v.map.size(), static_cast<int32_t>(v.model.size()));
    ASSERT_EQ(Contents(v.map), v.model) << "seed " << seed;
    for (const auto& [k, value] : v.model) ASSERT_EQ(*v.map.get(k), value);
  }
  for (int64_t k = 0; k < keySpace; ++k) ASSERT_EQ(current.containsKey(k), model.count(k) == 1);
}

TEST(PersistentHashMapModelTest, AgreesWithStdMapAndOldVersionsNeverChange) {
  for (uint32_t seed = 1; seed <= 3; ++seed) RunModel<hashing::DefaultHash<int64_t>>(seed, 500);
  RunModel<hashing::DefaultHash<int64_t>>(11, 1 << 20);
  RunModel<ModSeven>(4, 60);  // long chains of equal slots
  RunModel<Constant>(5, 40);  // every key in one collision list
}

// putAll against puts one by one: random batches (repeated keys, keys already present) over hashes
// that make deep chains and whole-hash collisions; the maps must iterate identically, and the
// snapshot the builder started from must not change.
template <class Hash>
void RunBulkModel(uint32_t seed, int64_t keySpace) {
  using Map = PersistentHashMap<int64_t, int64_t, Hash>;
  std::mt19937_64 rng(seed);
  Map current;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<int64_t, int64_t>> batch;
    const int count = static_cast<int>(rng() % 200);
    for (int i = 0; i < count; ++i) {
      batch.emplace_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(keySpace)), static_cast<int64_t>(rng() % 1000));
    }
    const auto before = Contents(current);
    // Folds every value of a key, in order, into the one it keeps.
    auto fold = [](const int64_t* old, int64_t v) { return old ? (*old * 31 + v) % 1000003 : v; };
    auto one = current.builder();
    for (const auto& [k, v] : batch) one.put(k, fold(one.get(k), v));
    auto bulk = current.builder();
    bulk.putAll(batch, [&](int64_t, const int64_t* old, int64_t&& v) { return fold(old, v); });
    const Map expected = one.build();
    const Map actual = bulk.build();
    ASSERT_EQ(actual.size(), expected.size()) << "seed " << seed << " round " << round;
    ASSERT_TRUE(std::equal(actual.begin(), actual.end(), expected.begin(), expected.end())) << "seed " << seed;
    ASSERT_EQ(Contents(current), before);
    // A later edit of the bulk result goes through the ordinary paths.
    if (!batch.empty()) {
      ASSERT_EQ(actual.remove(batch.front().first).size(), actual.size() - 1);
    }
    current = actual;
  }
}

TEST(PersistentHashMapModelTest, PutAllAgreesWithPutsOneByOne) {
  RunBulkModel<hashing::DefaultHash<int64_t>>(1, 300);
  RunBulkModel<hashing::DefaultHash<int64_t>>(2, 1 << 20);
  RunBulkModel<ModSeven>(3, 60);
  RunBulkModel<Constant>(4, 40);
}

TEST(PersistentHashSetModelTest, AgreesWithStdSet) {
  std::mt19937 rng(3);
  PersistentHashSet<int64_t, ModSeven> set;
  std::set<int64_t> model;
  std::vector<std::pair<PersistentHashSet<int64_t, ModSeven>, std::set<int64_t>>> versions;
  auto builder = set.builder();
  for (int op = 0; op < 3000; ++op) {
    const int64_t k = rng() % 100;
    if (rng() % 2) {
      ASSERT_EQ(builder.add(k), model.insert(k).second);
    } else {
      ASSERT_EQ(builder.remove(k), model.erase(k) == 1);
    }
    if (op % 100 == 0) versions.emplace_back(builder.build(), model);
  }
  for (const auto& [s, m] : versions) {
    ASSERT_EQ(std::set<int64_t>(s.begin(), s.end()), m);
    ASSERT_EQ(s.size(), static_cast<int32_t>(m.size()));
  }
}

// A path copy keeps the node it copies alive instead of counting a use of each child it keeps.
// Versions made a few edits at a time (by builders and by plain edits) and dropped in random order,
// half of them on another thread: every version holds its model when it is dropped, and once every
// version is gone no value is left.
template <class Hash>
void RunDroppedVersions(uint32_t seed, int64_t keySpace) {
  using Text = std::shared_ptr<const std::string>;
  using Map = PersistentHashMap<int64_t, Text, Hash>;
  struct Version {
    Map map;
    std::map<int64_t, std::string> model;
  };
  const auto holdsModel = [](const Version& v) {
    bool agrees = v.map.size() == static_cast<int32_t>(v.model.size());
    for (const auto& [k, text] : v.map) agrees = agrees && v.model.count(k) == 1 && *text == v.model.at(k);
    for (const auto& [k, text] : v.model) agrees = agrees && v.map.get(k) != nullptr && **v.map.get(k) == text;
    return agrees;
  };
  std::mt19937_64 rng(seed);
  std::vector<std::weak_ptr<const std::string>> made;
  {
    testkit::DroppedVersions<Version> versions(holdsModel, seed);
    Map current;
    std::map<int64_t, std::string> model;
    for (int change = 0; change < 600; ++change) {
      const auto key = [&] { return static_cast<int64_t>(rng() % static_cast<uint64_t>(keySpace)); };
      const auto text = [&](int op) {
        auto t = std::make_shared<const std::string>(std::to_string(change) + "/" + std::to_string(op));
        made.push_back(t);
        return t;
      };
      if (rng() % 3 == 0) {
        const int64_t k = key();
        if (rng() % 4 == 0) {
          current = current.remove(k);
          model.erase(k);
        } else {
          const Text t = text(0);
          current = current.put(k, t);
          model[k] = *t;
        }
      } else {
        auto builder = current.builder();
        const int ops = rng() % 4 == 0 ? 4 : 1;
        for (int op = 0; op < ops; ++op) {
          const int64_t k = key();
          if (rng() % 4 == 0) {
            builder.remove(k);
            model.erase(k);
          } else {
            const Text t = text(op);
            builder.put(k, t);
            model[k] = *t;
          }
        }
        current = builder.build();
      }
      versions.Add({current, model});
    }
    EXPECT_EQ(versions.Finish(), 0) << "seed " << seed;
  }
  EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](const auto& w) { return w.expired(); })) << "seed " << seed;
}

TEST(PersistentHashMapModelTest, VersionsKeepTheirValuesAndLeaveNoneBehind) {
  for (uint32_t seed = 1; seed <= 3; ++seed) RunDroppedVersions<hashing::DefaultHash<int64_t>>(seed, 2000);
  RunDroppedVersions<ModSeven>(4, 80);  // long chains of equal slots
  RunDroppedVersions<Constant>(5, 30);  // every key in one collision list
}

// Readers of a snapshot on other threads while a builder made from it edits: the builder must copy
// every shared node, so the readers see the snapshot unchanged (and ThreadSanitizer sees no race).
TEST(PersistentHashMapTest, SnapshotsAreSafeToReadWhileABuilderEdits) {
  PersistentHashMap<int64_t, int64_t> snapshot;
  {
    auto b = snapshot.builder();
    for (int64_t k = 0; k < 2000; ++k) b.put(k, k);
    snapshot = b.build();
  }
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int64_t sum = 0;
        for (const auto& [k, v] : snapshot) sum += v - k;
        if (sum != 0 || snapshot.size() != 2000) ++mismatches;
        if (snapshot.get(1999) == nullptr || *snapshot.get(1999) != 1999) ++mismatches;
      }
    });
  }
  auto builder = snapshot.builder();
  for (int round = 0; round < 20; ++round) {
    for (int64_t k = 0; k < 2000; ++k) builder.put(k, k + round + 1);
    for (int64_t k = 0; k < 2000; k += 3) builder.remove(k);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(builder.build().size(), 2000 - 667);
}

}  // namespace
}  // namespace quill::util
