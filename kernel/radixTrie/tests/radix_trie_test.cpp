#include "kernel/radixTrie/radix_trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quill::radixTrie {
namespace {

using Node = RadixTrieNode<std::shared_ptr<std::string>>;
using Trie = RadixTrie<std::shared_ptr<std::string>>;
using Value = std::shared_ptr<std::string>;
namespace F = RadixTrieFuncs;

Value V(const std::string& s) { return std::make_shared<std::string>(s); }

std::string At(const Trie& t, int32_t key) {
  const Value* v = F::get(t, key);
  return v ? **v : "<absent>";
}

std::vector<int32_t> WalkOrder(const Trie& t) {
  std::vector<int32_t> keys;
  t->reduce([&](int32_t k, const Value&) {
    keys.push_back(k);
    return RadixTrieReduceDecision{true};
  });
  return keys;
}

// Invariants 1 to 5 of the layout, checked on every node below `node`.
template <class T>
void CheckInvariants(const RadixTrie<T>& node, bool isRoot, int32_t shift = 0) {
  ASSERT_EQ(node->dataMap() & node->collisionsMap(), 0u);
  ASSERT_EQ(node->hasInts(), node->dataMap() != 0);
  ASSERT_LE(shift, 30);
  if (!isRoot) {
    ASSERT_FALSE(node->collisionsMap() == 0 && std::popcount(node->dataMap()) <= 1) << "unpulled node";
  }
  const auto ints = node->ints();
  for (size_t i = 0; i < ints.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(RadixTrieNode<T>::tinyInt(ints[i - 1], shift), RadixTrieNode<T>::tinyInt(ints[i], shift));
    }
    ASSERT_TRUE(node->dataMap() & RadixTrieNode<T>::bit(RadixTrieNode<T>::tinyInt(ints[i], shift)));
  }
  for (int32_t i = static_cast<int32_t>(ints.size()); i < node->bufferLength(); ++i) {
    CheckInvariants<T>(node->childAt(i), false, shift + 5);
  }
}

TEST(RadixTrieTest, ReduceDecisionRecord) {
  EXPECT_EQ(records::RecordText(RadixTrieReduceDecision{true}), "RadixTrieReduceDecision(continueReduce=true)");
  EXPECT_EQ(records::RecordText(RadixTrieReduceDecision{false}), "RadixTrieReduceDecision(continueReduce=false)");
  EXPECT_EQ(records::RecordHash(RadixTrieReduceDecision{true}), 1231);
  EXPECT_EQ(records::RecordHash(RadixTrieReduceDecision{false}), 1237);
}

TEST(RadixTrieTest, SlotsOfKeys) {
  struct Case {
    int32_t key, shift, slot;
  };
  for (const Case& c : {Case{0, 0, 0}, {32, 0, 0}, {32, 5, 1}, {-1, 0, 31}, {-1, 30, 31}, {INT_MIN, 30, 30},
                        {INT_MAX, 30, 1}, {1 << 25, 25, 1}}) {
    EXPECT_EQ(Node::tinyInt(c.key, c.shift), c.slot) << c.key << " at " << c.shift;
  }
  EXPECT_EQ(Node::bitsBefore(0b10110, Node::bit(4)), 2);
  std::mt19937 rng(3);
  std::vector<uint32_t> words{0u, 1u, 0x80000000u, 0xffffffffu, 0x55555555u};
  for (int i = 0; i < 100; ++i) words.push_back(rng());
  for (uint32_t w : words) ASSERT_EQ(util::PopCount(w), std::popcount(w)) << w;
}

TEST(RadixTrieTest, EmptyTrieIsSharedAndNeverChanged) {
  const Trie& empty = Node::EMPTY();
  for (int32_t k : {0, 1, -1, INT_MIN, INT_MAX}) EXPECT_EQ(F::get(empty, k), nullptr);
  util::Editor editor;
  const Trie t = F::put(empty, &editor, 7, V("seven"));
  EXPECT_NE(t, empty);
  EXPECT_EQ(empty->dataMap(), 0u);
  EXPECT_FALSE(empty->hasInts());
  EXPECT_EQ(empty->bufferLength(), 0);
  EXPECT_EQ(At(t, 7), "seven");
  EXPECT_EQ(t->editorId(), editor.id());
  // Removing the last key leaves an empty root of its own.
  const Trie gone = F::remove(t, &editor, 7);
  EXPECT_EQ(gone, t);
  EXPECT_NE(gone, empty);
  EXPECT_FALSE(gone->hasInts());
  EXPECT_EQ(gone->bufferLength(), 0);
  EXPECT_EQ(F::remove(empty, nullptr, 7), empty);  // nothing to remove: same root, no copy
}

TEST(RadixTrieTest, TwoKeysInOneSlotMakeAChildAndPullUpOnRemoval) {
  util::Editor editor;
  Trie t = F::put(Node::EMPTY(), &editor, 0, V("zero"));
  t = F::put(t, &editor, 32, V("thirty-two"));
  EXPECT_EQ(t->dataMap(), 0u);
  EXPECT_EQ(t->collisionsMap(), Node::bit(0));
  const Trie& child = t->childAt(0);
  EXPECT_EQ(child->dataMap(), Node::bit(0) | Node::bit(1));
  EXPECT_EQ(std::vector<int32_t>(child->ints().begin(), child->ints().end()), (std::vector<int32_t>{0, 32}));
  EXPECT_EQ(At(t, 32), "thirty-two");
  EXPECT_EQ(At(t, 64), "<absent>");

  t = F::remove(t, &editor, 32);
  EXPECT_EQ(t->collisionsMap(), 0u);
  EXPECT_EQ(t->dataMap(), Node::bit(0));
  EXPECT_EQ(At(t, 0), "zero");
}

TEST(RadixTrieTest, KeysSharingLowBitsBuildAChainThatCollapses) {
  struct Case {
    int32_t a, b;
    int32_t depth;  // level of the node where the keys part
    int32_t slotA, slotB;
  };
  for (const Case& c : {Case{5, 5 + (1 << 25), 5, 0, 1}, Case{0, INT_MIN, 6, 0, 30}, Case{7, 7 ^ (1 << 30), 6, 0, 1},
                        Case{-1, INT_MAX, 6, 1, 31}}) {
    util::Editor editor;
    Trie t = F::put(Node::EMPTY(), &editor, c.a, V("a"));
    t = F::put(t, &editor, c.b, V("b"));
    Trie node = t;
    for (int32_t level = 0; level < c.depth; ++level) {
      ASSERT_EQ(node->dataMap(), 0u) << c.a << " level " << level;
      ASSERT_EQ(std::popcount(node->collisionsMap()), 1) << c.a << " level " << level;
      node = node->childAt(0);
    }
    EXPECT_EQ(node->dataMap(), Node::bit(c.slotA) | Node::bit(c.slotB)) << c.a;
    EXPECT_EQ(At(t, c.a), "a");
    EXPECT_EQ(At(t, c.b), "b");
    CheckInvariants(t, true);

    const Trie collapsed = F::remove(t, nullptr, c.b);
    EXPECT_EQ(collapsed->collisionsMap(), 0u) << c.a;
    EXPECT_EQ(collapsed->dataMap(), Node::bit(Node::tinyInt(c.a, 0)));
    EXPECT_EQ(At(collapsed, c.a), "a");
    EXPECT_EQ(At(t, c.b), "b");  // the edit was persistent
  }
}

TEST(RadixTrieTest, ChildrenSitAtTheEndOfTheBufferInReverseSlotOrder) {
  Trie t = Node::EMPTY();
  for (int32_t k : {1, 33, 2, 3, 35, 4}) t = F::put(t, nullptr, k, V(std::to_string(k)));
  // Slots: 1 -> {1, 33}, 2 -> 2, 3 -> {3, 35}, 4 -> 4.
  EXPECT_EQ(t->dataMap(), Node::bit(2) | Node::bit(4));
  EXPECT_EQ(t->collisionsMap(), Node::bit(1) | Node::bit(3));
  ASSERT_EQ(t->bufferLength(), 4);
  EXPECT_EQ(*t->valueAt(0), "2");
  EXPECT_EQ(*t->valueAt(1), "4");
  EXPECT_EQ(t->childAt(2)->ints()[0], 3);  // child of slot 3
  EXPECT_EQ(t->childAt(3)->ints()[0], 1);  // child of the lowest slot is last
  EXPECT_THROW(t->valueAt(2), util::IndexOutOfBoundsException);
  EXPECT_THROW(t->childAt(1), util::IndexOutOfBoundsException);
  EXPECT_THROW(t->valueAt(-1), util::IndexOutOfBoundsException);
  // Own entries first, then children by ascending slot.
  EXPECT_EQ(WalkOrder(t), (std::vector<int32_t>{2, 4, 1, 33, 3, 35}));
}

TEST(RadixTrieTest, ReduceStopsAtTheFirstFalse) {
  Trie t = Node::EMPTY();
  for (int32_t k : {1, 2, 3, 33}) t = F::put(t, nullptr, k, V("v"));
  std::vector<int32_t> seen;
  EXPECT_FALSE(t->reduce([&](int32_t k, const Value&) {
    seen.push_back(k);
    return RadixTrieReduceDecision{k != 1};
  }));
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 3, 1}));
  int calls = 0;
  EXPECT_TRUE(Node::EMPTY()->reduce([&](int32_t, const Value&) {
    ++calls;
    return RadixTrieReduceDecision{false};
  }));
  EXPECT_EQ(calls, 0);
}

TEST(RadixTrieTest, EditorDecidesBetweenInPlaceAndCopy) {
  util::Editor first;
  Trie t = Node::EMPTY();
  for (int32_t k : {1, 33, 2}) t = F::put(t, &first, k, V(std::to_string(k)));
  const Trie sameRoot = F::put(t, &first, 2, V("two"));
  EXPECT_EQ(sameRoot, t);  // changed in place
  EXPECT_EQ(At(t, 2), "two");

  const Trie& childBefore = t->childAt(t->bufferLength() - 1);
  util::Editor second;
  const Trie forked = F::put(t, &second, 2, V("deux"));
  EXPECT_NE(forked, t);
  EXPECT_EQ(forked->editorId(), second.id());
  EXPECT_EQ(At(t, 2), "two");
  EXPECT_EQ(At(forked, 2), "deux");
  EXPECT_EQ(forked->childAt(forked->bufferLength() - 1), childBefore);  // the subtree off the path is shared
  // The fork is open to its own editor from now on.
  EXPECT_EQ(F::put(forked, &second, 4, V("4")), forked);
  EXPECT_EQ(At(t, 4), "<absent>");
}

// Each edit that changes a node's arrays (a key inserted, removed or pulled up), made under another
// editor: the edit works on a copy stamped with that editor, the trie it started from keeps every entry,
// and the subtrees off the key's path stay shared.
TEST(RadixTrieTest, ForkedEditsThatResizeANodeLeaveTheOriginal) {
  struct Case {
    const char* name;
    std::vector<int32_t> keys;
    int32_t key;
    bool remove;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"insert into the root", {1, 2, 34}, 3, false, {1, 2, 3, 34}},
      {"insert below a child", {1, 33, 2}, 65, false, {1, 2, 33, 65}},
      {"remove from the root", {1, 2, 34}, 1, true, {2, 34}},
      {"remove pulls a single entry up", {1, 33, 2}, 33, true, {1, 2}},
  };
  for (const Case& c : cases) {
    util::Editor first;
    Trie t = Node::EMPTY();
    for (int32_t k : c.keys) t = F::put(t, &first, k, V(std::to_string(k)));
    std::vector<int32_t> before = WalkOrder(t);
    const Trie* sharedChild = t->collisionsMap() != 0 ? &t->childAt(t->bufferLength() - 1) : nullptr;
    const Trie childBefore = sharedChild ? *sharedChild : nullptr;
    util::Editor second;
    const Trie edited = c.remove ? F::remove(t, &second, c.key) : F::put(t, &second, c.key, V(std::to_string(c.key)));
    EXPECT_NE(edited, t) << c.name;
    EXPECT_EQ(edited->editorId(), second.id()) << c.name;
    EXPECT_EQ(WalkOrder(t), before) << c.name;
    for (int32_t k : c.keys) EXPECT_EQ(At(t, k), std::to_string(k)) << c.name;
    std::vector<int32_t> after = WalkOrder(edited);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.expected) << c.name;
    for (int32_t k : c.expected) EXPECT_EQ(At(edited, k), std::to_string(k)) << c.name;
    CheckInvariants(t, true);
    CheckInvariants(edited, true);
    // A child that the edit did not reach is the very same node in both.
    if (childBefore && !c.remove && c.key % 32 != 1) {
      EXPECT_EQ(edited->childAt(edited->bufferLength() - 1), childBefore) << c.name;
    }
  }
}

TEST(RadixTrieTest, NoOpUpdatesKeepTheRoot) {
  util::Editor owner, other;
  Trie t = F::put(Node::EMPTY(), &owner, 9, V("nine"));
  const Value stored = *F::get(t, 9);
  EXPECT_EQ(F::update(t, &other, 9, [](const Value* current) { return std::optional<Value>(*current); }), t);
  EXPECT_EQ(F::update(t, &other, 10, [](const Value*) { return std::optional<Value>(); }), t);
  EXPECT_EQ(F::update(t, nullptr, 41, [](const Value*) { return std::optional<Value>(); }), t);  // same slot, other key
  // An empty pointer is no value: it removes instead of storing a null.
  EXPECT_EQ(At(F::update(t, nullptr, 9, [](const Value*) { return std::optional<Value>(Value()); }), 9), "<absent>");
  EXPECT_EQ(*F::get(t, 9), stored);
}

TEST(RadixTrieTest, FunctionRunsOnceAndItsFailureChangesNothing) {
  util::Editor owner;
  Trie t = Node::EMPTY();
  for (int32_t k : {1, 33, 65}) t = F::put(t, &owner, k, V(std::to_string(k)));
  for (int32_t key : {33, 97, 2}) {
    int calls = 0;
    const Value* seenCurrent = nullptr;
    t = F::update(t, &owner, key, [&](const Value* current) {
      ++calls;
      seenCurrent = current;
      return std::optional<Value>(V("new"));
    });
    EXPECT_EQ(calls, 1) << key;
    EXPECT_EQ(seenCurrent != nullptr, key == 33);
  }
  std::vector<int32_t> before = WalkOrder(t);
  bool fail = true;
  auto failing = [&fail](const Value*) -> std::optional<Value> {
    if (fail) throw std::runtime_error("no");
    return std::nullopt;
  };
  EXPECT_THROW(F::update(t, &owner, 129, failing), std::runtime_error);
  EXPECT_THROW(F::update(t, &owner, 33, failing), std::runtime_error);
  EXPECT_EQ(WalkOrder(t), before);
  EXPECT_EQ(At(t, 33), "new");
  CheckInvariants(t, true);
}

TEST(RadixTrieTest, LongValues) {
  RadixTrieLong t = RadixTrieNode<int64_t>::EMPTY();
  t = F::put<int64_t>(t, nullptr, -3, int64_t{1} << 40);
  EXPECT_EQ(*F::get(t, -3), int64_t{1} << 40);
  const RadixTrieLong same = F::put<int64_t>(t, nullptr, -3, int64_t{1} << 40);
  EXPECT_EQ(same, t);
}

// Random edits in "changes" (one editor per change) and purely persistent edits, against std::map; every
// version kept along the way must still read exactly as its model did when it was taken.
TEST(RadixTrieModelTest, AgreesWithStdMapAndOldVersionsNeverChange) {
  struct Version {
    RadixTrieLong trie;
    std::map<int32_t, int64_t> model;
  };
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    auto randomKey = [&]() -> int32_t {
      switch (seed % 3) {
        case 0:
          return static_cast<int32_t>(rng() % 300);  // dense, like entity ids
        case 1:
          return static_cast<int32_t>(static_cast<uint32_t>(rng()));
        default:  // keys that share long runs of low bits
          return static_cast<int32_t>((rng() % 4) << (5 * (rng() % 7)) | (rng() % 3));
      }
    };
    RadixTrieLong trie = RadixTrieNode<int64_t>::EMPTY();
    std::map<int32_t, int64_t> model;
    std::vector<Version> versions;
    for (int change = 0; change < 150; ++change) {
      const bool persistent = rng() % 4 == 0;
      util::Editor editor;
      for (int op = 0; op < 20; ++op) {
        const int32_t key = randomKey();
        const util::Editor* presented = persistent ? nullptr : &editor;
        if (rng() % 3 == 0) {
          trie = F::remove(trie, presented, key);
          model.erase(key);
        } else {
          const auto value = static_cast<int64_t>(rng());
          trie = F::put(trie, presented, key, value);
          model[key] = value;
        }
      }
      versions.push_back({trie, model});
    }
    for (const Version& v : versions) {
      std::map<int32_t, int64_t> walked;
      v.trie->reduce([&](int32_t k, int64_t value) {
        EXPECT_TRUE(walked.emplace(k, value).second) << "key walked twice: " << k;
        return RadixTrieReduceDecision{true};
      });
      ASSERT_EQ(walked, v.model) << "seed " << seed;
      for (const auto& [k, value] : v.model) ASSERT_EQ(*F::get(v.trie, k), value);
      CheckInvariants(v.trie, true);
    }
    for (int probe = 0; probe < 2000; ++probe) {
      const int32_t k = randomKey();
      ASSERT_EQ(F::get(trie, k) != nullptr, model.count(k) == 1);
    }
  }
}

// A record value that counts its copies: it is kept in a leaf of its own, which node copies share.
struct Counted {
  static inline int copies = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) {}
  Counted(const Counted& other) : text(other.text) { ++copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& other) {
    text = other.text;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
  bool operator==(const Counted&) const = default;
};

TEST(RadixTrieTest, CopiedNodesShareTheLeavesOfRecordValues) {
  using CountedTrie = RadixTrie<Counted>;
  util::Editor first;
  CountedTrie t = RadixTrieNode<Counted>::EMPTY();
  for (int32_t k : {1, 2, 33, 65}) t = F::put(t, &first, k, Counted("v" + std::to_string(k)));
  Counted::copies = 0;
  util::Editor second;
  const CountedTrie forked = F::put(t, &second, 3, Counted("v3"));
  const CountedTrie removed = F::remove(forked, nullptr, 33);
  EXPECT_EQ(Counted::copies, 0);
  for (int32_t k : {1, 2, 65}) {
    EXPECT_EQ(F::get(t, k), F::get(forked, k)) << k;
    EXPECT_EQ(F::get(t, k), F::get(removed, k)) << k;
  }
  EXPECT_EQ(F::get(removed, 33), nullptr);
  EXPECT_EQ(F::get(t, 33)->text, "v33");
  EXPECT_EQ(F::get(t, 3), nullptr);
  CheckInvariants(removed, true);
}

// Same shape node by node: bitmaps and keys; the values are compared by the callers' walks.
template <class T>
void ExpectSameLayout(const RadixTrie<T>& a, const RadixTrie<T>& b) {
  ASSERT_EQ(a->dataMap(), b->dataMap());
  ASSERT_EQ(a->collisionsMap(), b->collisionsMap());
  ASSERT_TRUE(std::equal(a->ints().begin(), a->ints().end(), b->ints().begin(), b->ints().end()));
  for (int32_t i = static_cast<int32_t>(a->ints().size()); i < a->bufferLength(); ++i) {
    ExpectSameLayout<T>(a->childAt(i), b->childAt(i));
  }
}

TEST(RadixTrieBulkTest, MergesIntoSlotsOfEveryKindAndSharesWhatItDoesNotReach) {
  util::Editor building;
  Trie base = Node::EMPTY();
  for (int32_t k : {0, 32, 5, 1, 33}) base = F::put(base, &building, k, V("old" + std::to_string(k)));
  const std::vector<int32_t> walkBefore = WalkOrder(base);
  const Trie childOfSlot0 = base->childAt(base->bufferLength() - 1);
  const Trie childOfSlot1 = base->childAt(base->bufferLength() - 2);

  util::Editor change;
  const Trie t = F::putAll(base, &change, std::vector<std::pair<int32_t, Value>>{
                                              {64, V("64")},  // joins the child of slot 0
                                              {5, V("first")},
                                              {7, V("7")},     // an empty slot
                                              {5, V("five")},  // the last of equal keys wins
                                              {37, V("37")},   // meets the data entry 5 in slot 5
                                          });
  EXPECT_EQ(t->editorId(), change.id());
  for (auto [k, text] : std::vector<std::pair<int32_t, std::string>>{
           {0, "old0"}, {32, "old32"}, {64, "64"}, {1, "old1"}, {33, "old33"}, {5, "five"}, {37, "37"}, {7, "7"}}) {
    EXPECT_EQ(At(t, k), text) << k;
  }
  EXPECT_EQ(t->childAt(t->bufferLength() - 2), childOfSlot1);  // not reached: shared
  EXPECT_NE(t->childAt(t->bufferLength() - 1), childOfSlot0);
  EXPECT_EQ(WalkOrder(base), walkBefore);  // the nodes of the base never change
  EXPECT_EQ(At(base, 5), "old5");
  EXPECT_EQ(At(base, 64), "<absent>");
  CheckInvariants(t, true);

  EXPECT_EQ(F::putAll(base, &change, {}), base);
  EXPECT_THROW(F::putAll(base, &change, std::vector<std::pair<int32_t, Value>>{{3, Value()}}),
               util::IllegalArgumentException);
}

// putAll gives the very trie that putting the entries one by one gives, over bases of every kind.
TEST(RadixTrieBulkTest, AgreesWithPutsOneByOne) {
  struct Case {
    const char* keys;
    uint32_t seed;
    int baseSize;
    int batchSize;
    // The batch in trie order without repeated keys, as a run of fresh ids comes.
    bool inTrieOrder = false;
  };
  for (const Case& c : {Case{"dense", 1, 0, 2000}, {"dense", 2, 500, 800}, {"random", 3, 0, 3000},
                        {"random", 4, 1000, 1000}, {"low bits shared", 5, 40, 200}, {"low bits shared", 6, 0, 60},
                        {"dense", 7, 300, 1}, {"dense", 8, 0, 2000, true}, {"dense", 9, 2000, 1500, true},
                        {"low bits shared", 10, 40, 200, true}}) {
    std::mt19937_64 rng(c.seed);
    const std::string kind = c.keys;
    auto randomKey = [&]() -> int32_t {
      if (kind == "dense") return static_cast<int32_t>(rng() % 4000);
      if (kind == "random") return static_cast<int32_t>(static_cast<uint32_t>(rng()));
      return static_cast<int32_t>((rng() % 4) << (5 * (rng() % 7)) | (rng() % 3));
    };
    util::Editor building;
    RadixTrieLong base = RadixTrieNode<int64_t>::EMPTY();
    for (int i = 0; i < c.baseSize; ++i) base = F::put<int64_t>(base, &building, randomKey(), static_cast<int64_t>(rng()));
    std::vector<std::pair<int32_t, int64_t>> batch;
    for (int i = 0; i < c.batchSize; ++i) batch.emplace_back(randomKey(), static_cast<int64_t>(rng()));
    if (c.inTrieOrder) {
      const auto trieOrder = [](const auto& a, const auto& b) { return detail::TrieOrder(a.first) < detail::TrieOrder(b.first); };
      std::sort(batch.begin(), batch.end(), trieOrder);
      batch.erase(std::unique(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  batch.end());
    }

    util::Editor change;
    RadixTrieLong oneByOne = base;
    for (const auto& [k, v] : batch) oneByOne = F::put<int64_t>(oneByOne, &change, k, v);
    util::Editor bulkChange;
    const RadixTrieLong bulk = F::putAll(base, &bulkChange, batch);

    std::vector<std::pair<int32_t, int64_t>> walkedBulk, walkedOneByOne;
    bulk->reduce([&](int32_t k, int64_t v) {
      walkedBulk.emplace_back(k, v);
      return RadixTrieReduceDecision{true};
    });
    oneByOne->reduce([&](int32_t k, int64_t v) {
      walkedOneByOne.emplace_back(k, v);
      return RadixTrieReduceDecision{true};
    });
    ASSERT_EQ(walkedBulk, walkedOneByOne) << c.keys << " seed " << c.seed;
    ExpectSameLayout(bulk, oneByOne);
    CheckInvariants(bulk, true);
  }
}

// Readers of a published trie on other threads while a new editor edits a trie made from it: every shared
// node is copied before it changes, so the readers see the published trie unchanged (and ThreadSanitizer
// sees no race).
TEST(RadixTrieTest, PublishedTriesAreSafeToReadWhileAnotherEditorEdits) {
  RadixTrieLong published = RadixTrieNode<int64_t>::EMPTY();
  {
    util::Editor building;
    for (int32_t k = 0; k < 3000; ++k) published = F::put<int64_t>(published, &building, k * 33, k);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int64_t count = 0;
        published->reduce([&](int32_t k, int64_t v) {
          if (k != v * 33) ++mismatches;
          ++count;
          return RadixTrieReduceDecision{true};
        });
        if (count != 3000) ++mismatches;
      }
    });
  }
  util::Editor change;
  RadixTrieLong next = published;
  for (int round = 0; round < 10; ++round) {
    for (int32_t k = 0; k < 3000; ++k) next = F::put<int64_t>(next, &change, k * 33, -k);
    for (int32_t k = 0; k < 3000; k += 2) next = F::remove(next, &change, k * 33);
    for (int32_t k = 0; k < 3000; k += 2) next = F::put<int64_t>(next, &change, k * 33 + 1, k);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(*F::get(published, 66), 2);
  EXPECT_EQ(F::get(next, 66), nullptr);
  EXPECT_EQ(*F::get(next, 67), 2);
}

}  // namespace
}  // namespace quill::radixTrie
