#include "kernel/radixTrie/radix_trie.h"

#include "kernel/base/tests/dropped_versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <set>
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

// The keys of a subtree, in walk order.
template <class T>
std::vector<int32_t> WalkOrder(const RadixTrie<T>& node) {
  std::vector<int32_t> keys;
  node->reduce([&](int32_t k, const T&) {
    keys.push_back(k);
    return RadixTrieReduceDecision{true};
  });
  return keys;
}

// The layout's invariants, checked on every node below `node`: maps apart, keys in slot order and each
// in its own slot, every key of a subtree under the node's common bits and in the slot that leads to it,
// children at lower digits, no node below the root with fewer than two slots in use, and a root that is
// empty, a single entry at shift 0, or a node of two slots or more.
template <class T>
void CheckInvariants(const RadixTrie<T>& node, bool isRoot, int32_t aboveShift = 35) {
  using N = RadixTrieNode<T>;
  const int32_t shift = node->shift();
  ASSERT_EQ(node->dataMap() & node->collisionsMap(), 0u);
  ASSERT_EQ(node->hasInts(), node->dataMap() != 0);
  ASSERT_EQ(shift % 5, 0);
  ASSERT_GE(shift, 0);
  ASSERT_LT(shift, aboveShift);
  const int slotsInUse = std::popcount(node->dataMap() | node->collisionsMap());
  if (!isRoot) {
    ASSERT_GE(slotsInUse, 2) << "node of one slot below the root";
  } else if (slotsInUse == 1) {
    ASSERT_EQ(node->collisionsMap(), 0u) << "root of a single child";
    ASSERT_EQ(shift, 0) << "single entry away from shift 0";
  }
  for (int32_t k : WalkOrder(node)) ASSERT_EQ(detail::HighBits(static_cast<uint32_t>(k), shift), node->highBits()) << k;
  const auto ints = node->ints();
  for (size_t i = 0; i < ints.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(N::tinyInt(ints[i - 1], shift), N::tinyInt(ints[i], shift));
    }
    ASSERT_TRUE(node->dataMap() & N::bit(N::tinyInt(ints[i], shift)));
  }
  uint32_t slotsOfChildren = node->collisionsMap();
  for (int32_t i = node->bufferLength() - 1; i >= static_cast<int32_t>(ints.size()); --i) {
    const int32_t slot = std::countr_zero(slotsOfChildren);
    slotsOfChildren &= slotsOfChildren - 1;
    for (int32_t k : WalkOrder<T>(node->childAt(i))) ASSERT_EQ(N::tinyInt(k, shift), slot) << k;
    CheckInvariants<T>(node->childAt(i), false, shift);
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
  // Read without sign: the top digit is the two highest bits.
  for (const Case& c : {Case{0, 0, 0}, {32, 0, 0}, {32, 5, 1}, {-1, 0, 31}, {-1, 30, 3}, {INT_MIN, 30, 2},
                        {INT_MAX, 30, 1}, {INT_MAX, 25, 31}, {1 << 25, 25, 1}}) {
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
  Trie t = F::put(Node::EMPTY(), &editor, 1, V("one"));
  EXPECT_EQ(t->shift(), 0);
  t = F::put(t, &editor, 2, V("two"));
  t = F::put(t, &editor, 33, V("thirty-three"));
  // The keys part in the digit at shift 5: 1 and 2 share its slot 0, 33 has slot 1.
  EXPECT_EQ(t->shift(), 5);
  EXPECT_EQ(t->dataMap(), Node::bit(1));
  EXPECT_EQ(t->collisionsMap(), Node::bit(0));
  const Trie& child = t->childAt(1);
  EXPECT_EQ(child->shift(), 0);
  EXPECT_EQ(child->dataMap(), Node::bit(1) | Node::bit(2));
  EXPECT_EQ(std::vector<int32_t>(child->ints().begin(), child->ints().end()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(At(t, 33), "thirty-three");
  EXPECT_EQ(At(t, 65), "<absent>");
  EXPECT_EQ(At(t, 3), "<absent>");

  t = F::remove(t, &editor, 2);
  EXPECT_EQ(t->collisionsMap(), 0u);
  EXPECT_EQ(t->dataMap(), Node::bit(0) | Node::bit(1));
  EXPECT_EQ(At(t, 1), "one");
  CheckInvariants(t, true);
}

// Two keys meet in a node at the highest digit where they differ, whatever bits they share above it,
// and the one left after a removal goes back to a root at shift 0.
TEST(RadixTrieTest, KeysPartAtTheirHighestDifferingDigit) {
  struct Case {
    int32_t a, b;
    int32_t shift;
    int32_t slotA, slotB;
  };
  for (const Case& c : {Case{5, 5 + (1 << 25), 25, 0, 1}, Case{0, INT_MIN, 30, 0, 2}, Case{7, 7 ^ (1 << 30), 30, 0, 1},
                        Case{-1, INT_MAX, 30, 3, 1}, Case{0x10000005, 0x10000025, 5, 0, 1},
                        Case{0x10000005, 0x10000006, 0, 5, 6}, Case{-2, -1, 0, 30, 31}}) {
    util::Editor editor;
    Trie t = F::put(Node::EMPTY(), &editor, c.a, V("a"));
    t = F::put(t, &editor, c.b, V("b"));
    EXPECT_EQ(t->shift(), c.shift) << c.a;
    EXPECT_EQ(t->collisionsMap(), 0u) << c.a;
    EXPECT_EQ(t->dataMap(), Node::bit(c.slotA) | Node::bit(c.slotB)) << c.a;
    EXPECT_EQ(At(t, c.a), "a");
    EXPECT_EQ(At(t, c.b), "b");
    EXPECT_EQ(At(t, c.b ^ 8), "<absent>");  // in the slot of b, not b
    CheckInvariants(t, true);

    const Trie collapsed = F::remove(t, nullptr, c.b);
    EXPECT_EQ(collapsed->shift(), 0) << c.a;
    EXPECT_EQ(collapsed->collisionsMap(), 0u) << c.a;
    EXPECT_EQ(collapsed->dataMap(), Node::bit(Node::tinyInt(c.a, 0)));
    EXPECT_EQ(At(collapsed, c.a), "a");
    EXPECT_EQ(At(t, c.b), "b");  // the edit was persistent
    CheckInvariants(collapsed, true);
  }
}

// How deep a trie of ids made one after another is, wherever their common high bits put them: a level
// for each digit in which they differ, none for those they share.
TEST(RadixTrieTest, DepthFollowsTheDigitsInWhichKeysDiffer) {
  struct Case {
    int32_t first;
    int32_t count;
    int32_t rootShift;
    int32_t depth;
  };
  const auto depthOf = [](const Trie& t) {
    int32_t depth = 1;
    for (Trie node = t; node->collisionsMap() != 0; node = node->childAt(node->bufferLength() - 1)) ++depth;
    return depth;
  };
  for (const Case& c : {Case{0, 30, 0, 1}, {1, 300, 5, 2}, {0x20000001, 300, 5, 2}, {0x20000001, 1000, 5, 2},
                        {0x20000001, 5000, 10, 3}, {-40, 80, 30, 3}}) {
    Trie t = Node::EMPTY();
    util::Editor editor;
    for (int32_t i = 0; i < c.count; ++i) t = F::put(t, &editor, c.first + i, V("v"));
    EXPECT_EQ(t->shift(), c.rootShift) << c.first << " and " << c.count << " after it";
    EXPECT_EQ(depthOf(t), c.depth) << c.first << " and " << c.count << " after it";
    CheckInvariants(t, true);
  }
}

// The next id of a run goes to the node of the ids just before it: a change copies that path only.
TEST(RadixTrieTest, AnAppendCopiesOnlyThePathOfTheLastIds) {
  util::Editor building;
  Trie t = Node::EMPTY();
  for (int32_t i = 0; i < 2000; ++i) t = F::put(t, &building, 0x30000000 + i, V("v"));
  util::Editor change;
  const Trie next = F::put(t, &change, 0x30000000 + 2000, V("w"));
  ASSERT_EQ(next->shift(), t->shift());
  // Children in reverse slot order: all but the highest slot's are the very same nodes.
  ASSERT_EQ(next->bufferLength(), t->bufferLength());
  EXPECT_NE(next->childAt(0), t->childAt(0));
  for (int32_t i = 1; i < t->bufferLength(); ++i) EXPECT_EQ(next->childAt(i), t->childAt(i)) << i;
  EXPECT_EQ(At(next, 0x30000000 + 2000), "w");
  EXPECT_EQ(At(t, 0x30000000 + 2000), "<absent>");
}

// A key outside a subtree's common bits makes a node above it, at the root and below a child alike.
TEST(RadixTrieTest, KeysOutsideASubtreeMakeANodeAboveIt) {
  util::Editor editor;
  Trie t = Node::EMPTY();
  for (int32_t k : {0x100, 0x101, 0x102}) t = F::put(t, &editor, k, V(std::to_string(k)));
  EXPECT_EQ(t->shift(), 0);
  EXPECT_EQ(t->highBits(), 0x100u);
  t = F::put(t, &editor, 0x4100, V(std::to_string(0x4100)));  // parts at shift 10 from the three
  EXPECT_EQ(t->shift(), 10);
  EXPECT_EQ(t->dataMap(), Node::bit(16));
  EXPECT_EQ(t->collisionsMap(), Node::bit(0));
  t = F::put(t, &editor, 0x120, V(std::to_string(0x120)));  // below slot 0, parts at shift 5 from the three
  const Trie& below = t->childAt(1);
  EXPECT_EQ(below->shift(), 5);
  EXPECT_EQ(below->dataMap(), Node::bit(9));
  EXPECT_EQ(below->collisionsMap(), Node::bit(8));
  for (int32_t k : {0x100, 0x101, 0x102, 0x4100, 0x120}) EXPECT_EQ(At(t, k), std::to_string(k)) << k;
  CheckInvariants(t, true);
  // Removing the entry beside a child leaves its node one slot: the child takes the node's place.
  const Trie without = F::remove(t, nullptr, 0x120);
  EXPECT_EQ(without->childAt(1)->shift(), 0);
  CheckInvariants(without, true);
  // Removing the key above takes the root back down to the node below it.
  t = F::remove(t, nullptr, 0x4100);
  EXPECT_EQ(t->shift(), 5);
  CheckInvariants(t, true);
}

TEST(RadixTrieTest, ChildrenSitAtTheEndOfTheBufferInReverseSlotOrder) {
  Trie t = Node::EMPTY();
  for (int32_t k : {33, 97, 64, 98, 35, 128}) t = F::put(t, nullptr, k, V(std::to_string(k)));
  // At shift 5: slot 1 -> {33, 35}, 2 -> 64, 3 -> {97, 98}, 4 -> 128.
  EXPECT_EQ(t->shift(), 5);
  EXPECT_EQ(t->dataMap(), Node::bit(2) | Node::bit(4));
  EXPECT_EQ(t->collisionsMap(), Node::bit(1) | Node::bit(3));
  ASSERT_EQ(t->bufferLength(), 4);
  EXPECT_EQ(*t->valueAt(0), "64");
  EXPECT_EQ(*t->valueAt(1), "128");
  EXPECT_EQ(t->childAt(2)->ints()[0], 97);  // child of slot 3
  EXPECT_EQ(t->childAt(3)->ints()[0], 33);  // child of the lowest slot is last
  EXPECT_THROW(t->valueAt(2), util::IndexOutOfBoundsException);
  EXPECT_THROW(t->childAt(1), util::IndexOutOfBoundsException);
  EXPECT_THROW(t->valueAt(-1), util::IndexOutOfBoundsException);
  // Own entries first, then children by ascending slot.
  EXPECT_EQ(WalkOrder(t), (std::vector<int32_t>{64, 128, 33, 35, 97, 98}));
}

TEST(RadixTrieTest, ReduceStopsAtTheFirstFalse) {
  Trie t = Node::EMPTY();
  for (int32_t k : {33, 65, 1, 2}) t = F::put(t, nullptr, k, V("v"));
  std::vector<int32_t> seen;
  EXPECT_FALSE(t->reduce([&](int32_t k, const Value&) {
    seen.push_back(k);
    return RadixTrieReduceDecision{k != 1};
  }));
  EXPECT_EQ(seen, (std::vector<int32_t>{33, 65, 1}));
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
  const Trie sameRoot = F::put(t, &first, 33, V("thirty-three"));
  EXPECT_EQ(sameRoot, t);  // changed in place
  EXPECT_EQ(At(t, 33), "thirty-three");

  const Trie& childBefore = t->childAt(t->bufferLength() - 1);
  util::Editor second;
  const Trie forked = F::put(t, &second, 33, V("trente-trois"));
  EXPECT_NE(forked, t);
  EXPECT_EQ(forked->editorId(), second.id());
  EXPECT_EQ(At(t, 33), "thirty-three");
  EXPECT_EQ(At(forked, 33), "trente-trois");
  EXPECT_EQ(forked->childAt(forked->bufferLength() - 1), childBefore);  // the subtree off the path is shared
  // The fork is open to its own editor from now on.
  EXPECT_EQ(F::put(forked, &second, 4, V("4")), forked);
  EXPECT_EQ(At(t, 4), "<absent>");
}

// A fork copies the nodes on its key's path, and the first editor may still edit the nodes it made:
// those edits leave the fork's copies as they were. (Nodes off the path are shared, so the first editor
// must not edit those once it has forked.) Here every key is in the root.
TEST(RadixTrieTest, EditsUnderTheFirstEditorLeaveTheNodesAForkCopied) {
  util::Editor first;
  Trie t = Node::EMPTY();
  for (int32_t k = 0; k < 32; ++k) t = F::put(t, &first, k, V("first " + std::to_string(k)));
  ASSERT_EQ(t->collisionsMap(), 0u);
  util::Editor second;
  const Trie forked = F::put(t, &second, 7, V("forked"));
  for (int32_t k = 0; k < 32; ++k) {
    if (k % 3 == 0) {
      t = F::remove(t, &first, k);
    } else {
      t = F::put(t, &first, k, V("again " + std::to_string(k)));
    }
  }
  for (int32_t k = 0; k < 32; ++k) {
    EXPECT_EQ(At(forked, k), k == 7 ? "forked" : "first " + std::to_string(k)) << k;
    EXPECT_EQ(At(t, k), k % 3 == 0 ? "<absent>" : "again " + std::to_string(k)) << k;
  }
  CheckInvariants(forked, true);
  CheckInvariants(t, true);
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
    bool reachesChild;  // the edit's path passes the child of the lowest slot
  };
  const std::vector<Case> cases = {
      {"insert into the root", {1, 2, 34}, 66, false, {1, 2, 34, 66}, false},
      {"insert below a child", {1, 33, 2}, 3, false, {1, 2, 3, 33}, true},
      {"remove from the root", {1, 2, 34, 66}, 66, true, {1, 2, 34}, false},
      {"remove pulls a single entry up", {1, 33, 2}, 2, true, {1, 33}, true},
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
    if (childBefore && !c.reachesChild) {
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
// A key of one of five kinds, each making tries of another shape.
int32_t RandomKeyOfKind(uint32_t kind, std::mt19937_64& rng) {
  switch (kind % 5) {
    case 0:
      return static_cast<int32_t>(rng() % 300);  // dense, like entity ids
    case 1:
      return static_cast<int32_t>(static_cast<uint32_t>(rng()));
    case 2:  // keys that share long runs of low bits
      return static_cast<int32_t>((rng() % 4) << (5 * (rng() % 7)) | (rng() % 3));
    case 3:  // dense within a few partitions of the high bits, the sign bit's among them
      return static_cast<int32_t>(static_cast<uint32_t>(rng() % 3 * 7) << 28 | (rng() % 400));
    default:  // a few values in each of three digits: nodes of few slots over several levels
      return static_cast<int32_t>((rng() % 3) << 20 | (rng() % 3) << 10 | (rng() % 3) << 5 | (rng() % 2));
  }
}

TEST(RadixTrieModelTest, AgreesWithStdMapAndOldVersionsNeverChange) {
  struct Version {
    RadixTrieLong trie;
    std::map<int32_t, int64_t> model;
  };
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937_64 rng(seed);
    auto randomKey = [&] { return RandomKeyOfKind(seed, rng); };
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

// holdsAll against one look-up per key: the keys held in trie order and in any order, the empty list,
// and lists with one key that is not held (anywhere in the list, from the same kinds as the held ones,
// so that many share a slot or a path with a held key).
TEST(RadixTrieModelTest, HoldsAllAgreesWithLookUps) {
  const auto trieOrder = [](int32_t a, int32_t b) { return detail::TrieOrder(a) < detail::TrieOrder(b); };
  EXPECT_TRUE(F::holdsAll(RadixTrieNode<int64_t>::EMPTY(), {}));
  EXPECT_FALSE(F::holdsAll(RadixTrieNode<int64_t>::EMPTY(), std::vector<int32_t>{0}));
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937_64 rng(seed);
    for (const int size : {1, 2, 40, 700}) {
      util::Editor editor;
      RadixTrieLong trie = RadixTrieNode<int64_t>::EMPTY();
      std::set<int32_t> held;
      for (int i = 0; i < size; ++i) {
        const int32_t key = RandomKeyOfKind(seed, rng);
        trie = F::put<int64_t>(trie, &editor, key, key);
        held.insert(key);
      }
      std::vector<int32_t> keys(held.begin(), held.end());
      std::sort(keys.begin(), keys.end(), trieOrder);
      ASSERT_TRUE(F::holdsAll(trie, keys)) << "seed " << seed << ", " << size << " keys";
      EXPECT_TRUE(F::holdsAll(trie, {}));
      std::vector<int32_t> shuffled = keys;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      EXPECT_TRUE(F::holdsAll(trie, shuffled)) << "seed " << seed;
      for (int probe = 0; probe < 60; ++probe) {
        const int32_t missing = probe % 2 == 0 ? RandomKeyOfKind(seed, rng) : keys[rng() % keys.size()] ^ (1 << (rng() % 32));
        if (held.count(missing) != 0) continue;
        std::vector<int32_t> withMissing = keys;
        withMissing.insert(std::upper_bound(withMissing.begin(), withMissing.end(), missing, trieOrder), missing);
        EXPECT_FALSE(F::holdsAll(trie, withMissing)) << "seed " << seed << ", missing " << missing;
        EXPECT_FALSE(F::holdsAll(trie, std::vector<int32_t>{missing})) << "seed " << seed << ", missing " << missing;
      }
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
  ASSERT_EQ(a->shift(), b->shift());
  ASSERT_EQ(a->highBits(), b->highBits());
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
  for (int32_t k : {0, 1, 5, 32, 33, 64, 96}) base = F::put(base, &building, k, V("old" + std::to_string(k)));
  // At shift 5: slot 0 -> {0, 1, 5}, 1 -> {32, 33}, 2 -> 64, 3 -> 96.
  ASSERT_EQ(base->shift(), 5);
  const std::vector<int32_t> walkBefore = WalkOrder(base);
  const Trie childOfSlot0 = base->childAt(base->bufferLength() - 1);
  const Trie childOfSlot1 = base->childAt(base->bufferLength() - 2);

  util::Editor change;
  const Trie t = F::putAll(base, &change, std::vector<std::pair<int32_t, Value>>{
                                              {7, V("7")},  // joins the child of slot 0
                                              {5, V("first")},
                                              {128, V("128")},  // an empty slot
                                              {5, V("five")},   // the last of equal keys wins
                                              {64, V("sixty-four")},  // replaces a data entry
                                              {100, V("100")},  // meets the data entry 96 in slot 3
                                          });
  EXPECT_EQ(t->editorId(), change.id());
  for (auto [k, text] : std::vector<std::pair<int32_t, std::string>>{
           {0, "old0"}, {1, "old1"}, {5, "five"}, {7, "7"}, {32, "old32"}, {33, "old33"}, {64, "sixty-four"},
           {96, "old96"}, {100, "100"}, {128, "128"}}) {
    EXPECT_EQ(At(t, k), text) << k;
  }
  EXPECT_EQ(t->childAt(t->bufferLength() - 2), childOfSlot1);  // not reached: shared
  EXPECT_NE(t->childAt(t->bufferLength() - 1), childOfSlot0);
  EXPECT_EQ(WalkOrder(base), walkBefore);  // the nodes of the base never change
  EXPECT_EQ(At(base, 5), "old5");
  EXPECT_EQ(At(base, 64), "old64");
  EXPECT_EQ(At(base, 100), "<absent>");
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
                        {"low bits shared", 10, 40, 200, true}, {"partitions", 11, 0, 1500},
                        {"partitions", 12, 600, 900}, {"partitions", 13, 1, 700, true}, {"partitions", 14, 1, 1}}) {
    std::mt19937_64 rng(c.seed);
    const std::string kind = c.keys;
    auto randomKey = [&]() -> int32_t {
      if (kind == "dense") return static_cast<int32_t>(rng() % 4000);
      if (kind == "random") return static_cast<int32_t>(static_cast<uint32_t>(rng()));
      if (kind == "partitions") return static_cast<int32_t>(static_cast<uint32_t>(rng() % 3 * 7) << 28 | (rng() % 400));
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
// A path copy keeps the node it copies alive instead of counting a use of each slot it keeps. Versions
// made one change at a time (each change under a new editor, most of them of one key, so a copy keeps
// nearly every slot, and some of several keys, so nodes are edited in place after their copy) are
// dropped in random order, half of them on another thread. Every version holds its model when it is
// dropped; with only the newest left, the values it does not hold are bounded by its size; and once
// every version is gone, no value is left.
TEST(RadixTrieModelTest, VersionsKeepTheirValuesAndLeaveNoneBehind) {
  struct Version {
    Trie trie;
    std::map<int32_t, std::string> model;
  };
  const auto holdsModel = [](const Version& v) {
    size_t walked = 0;
    bool agrees = true;
    v.trie->reduce([&](int32_t k, const Value& value) {
      const auto it = v.model.find(k);
      agrees = agrees && it != v.model.end() && *value == it->second;
      ++walked;
      return RadixTrieReduceDecision{true};
    });
    for (const auto& [k, text] : v.model) agrees = agrees && At(v.trie, k) == text;
    return agrees && walked == v.model.size();
  };
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::weak_ptr<std::string>> made;
    {
      testkit::DroppedVersions<Version> versions(holdsModel, seed);
      Trie trie = Node::EMPTY();
      std::map<int32_t, std::string> model;
      for (int change = 0; change < 400; ++change) {
        util::Editor editor;
        const int ops = rng() % 4 == 0 ? 3 : 1;
        for (int op = 0; op < ops; ++op) {
          const int32_t key = rng() % 3 == 0 ? RandomKeyOfKind(seed, rng) : static_cast<int32_t>(rng() % 300);
          if (rng() % 4 == 0) {
            trie = F::remove(trie, &editor, key);
            model.erase(key);
          } else {
            const std::string text = std::to_string(seed) + "/" + std::to_string(change) + "/" + std::to_string(op);
            const Value value = V(text);
            made.push_back(value);
            trie = F::put(trie, &editor, key, value);
            model[key] = text;
          }
        }
        versions.Add({trie, model});
      }
      EXPECT_EQ(versions.Finish(), 0) << "seed " << seed;
      const auto alive = std::count_if(made.begin(), made.end(), [](const auto& w) { return !w.expired(); });
      EXPECT_GE(alive, static_cast<std::ptrdiff_t>(model.size()));
      EXPECT_LE(alive, 2 * static_cast<std::ptrdiff_t>(model.size())) << "seed " << seed;
    }
    EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](const auto& w) { return w.expired(); })) << "seed " << seed;
  }
}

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
