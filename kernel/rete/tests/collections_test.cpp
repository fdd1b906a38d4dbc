// Tokens, token sets and the adaptive collections.

#include "kernel/rete/impl/adaptive.h"
#include "kernel/rete/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quill::kernel::rete;
using namespace quill::kernel::rete::impl;

MatchPtr M(int32_t v) { return std::make_shared<const ValueMatch>(AnyValue(v)); }

const char* const kNotImplemented = "An operation is not implemented: Not yet implemented";

template <class F>
std::string NotImplementedText(F&& f) {
  try {
    f();
  } catch (const quill::util::NotImplementedError& e) {
    return e.what();
  }
  return "<no failure>";
}

std::vector<std::string> Walk(const MutableTokenSet& set) {
  std::vector<std::string> out;
  set.forEach([&](const Token& t) { out.push_back((t.added ? "+" : "-") + t.match->Text()); });
  return out;
}

TEST(Tokens, OppositeTokensOfEqualMatchesCancel) {
  struct Case {
    const char* sequence;  // + assert, - retract, of equal (distinct) matches
    std::vector<std::string> walk;
  };
  const Case cases[] = {
      {"+-", {}}, {"-+", {}}, {"+-+", {"+1"}}, {"-+-", {"-1"}}, {"++", {"+1"}}, {"--", {"-1"}},
  };
  for (const Case& c : cases) {
    MutableTokenSet set;
    for (const char* s = c.sequence; *s; ++s) set.add(Token{*s == '+', M(1)});
    EXPECT_EQ(Walk(set), c.walk) << c.sequence;
    EXPECT_LE(set.asserted().size() + set.retracted().size(), 1u);
  }
}

TEST(Tokens, RetractionsComeFirstAndSetsPrint) {
  MutableTokenSet set;
  set.add(Token{true, M(1)});
  set.add(Token{false, M(2)});
  set.add(Token{true, M(3)});
  std::vector<bool> order;
  set.asTokenSet().forEach([&](const Token& t) { order.push_back(t.added); });
  EXPECT_EQ(order, (std::vector<bool>{false, true, true}));
  const TokenSet empty = MutableTokenSet().asTokenSet();
  EXPECT_EQ(empty.Text(), "TokenSet(asserted=[], retracted=[])");
  int calls = 0;
  empty.forEach([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ((Token{true, M(5)}).Text(), "Token(added=true, match=5)");
  // Token sets over equal sets are equal, and the shared sets show later additions.
  MutableTokenSet a, b;
  a.add(Token{true, M(1)});
  b.add(Token{true, M(1)});
  const TokenSet shared = a.asTokenSet();
  EXPECT_EQ(shared, b.asTokenSet());
  a.add(Token{true, M(9)});
  EXPECT_EQ(shared.asserted().size(), 2u);
  OnTokens::noop()->tokens(shared);
}

TEST(AdaptiveSet, FormsFollowTheSizeBothWays) {
  AdaptiveSet<int> set;
  EXPECT_EQ(set.form(), 0);
  EXPECT_TRUE(set.add(1));
  EXPECT_FALSE(set.add(1));
  EXPECT_EQ(set.form(), 1);
  EXPECT_TRUE(set.add(2));
  EXPECT_EQ(set.form(), 2);
  EXPECT_EQ(set.toArray(), (std::vector<int>{1, 2}));
  for (int i = 3; i <= 8; ++i) set.add(i);
  EXPECT_EQ(set.form(), 2) << "8 elements stay a list";
  set.add(9);
  EXPECT_EQ(set.form(), 3) << "the 9th makes a hash set";
  EXPECT_FALSE(set.remove(42));
  EXPECT_EQ(set.form(), 3);
  EXPECT_TRUE(set.remove(5));
  EXPECT_EQ(set.form(), 2);
  EXPECT_EQ(set.size(), 8);
  for (int i : {1, 2, 3, 4, 6, 7, 8}) set.remove(i);
  EXPECT_EQ(set.form(), 1);
  EXPECT_EQ(set.toArray(), (std::vector<int>{9}));
  set.remove(9);
  EXPECT_TRUE(set.isEmpty());
  EXPECT_FALSE(set.addAll(std::vector<int>{}));
  EXPECT_TRUE(set.containsAll(std::vector<int>{}));
}

TEST(AdaptiveSet, IteratorsWalkTheFormOfTheirStartAndRefuseRemoval) {
  AdaptiveSet<int> set;
  auto none = set.iterator();
  EXPECT_FALSE(none.hasNext());
  EXPECT_THROW(none.next(), quill::util::NoSuchElementException);
  set.add(1);
  auto single = set.iterator();
  set.add(2);  // the single form's walk keeps the element it started with
  EXPECT_EQ(single.next(), 1);
  EXPECT_FALSE(single.hasNext());
  auto list = set.iterator();
  EXPECT_EQ(NotImplementedText([&] { list.remove(); }), kNotImplemented);
  const EmptyIterator& empty = UtilFuncs::emptyIterator();
  EXPECT_FALSE(empty.hasNext());
  EXPECT_THROW(empty.next(), quill::util::NoSuchElementException);
  try {
    empty.remove();
  } catch (const quill::util::UnsupportedOperationException& e) {
    EXPECT_STREQ(e.what(), "Operation is not supported for read-only collection");
  }
}

using Map = AdaptiveMap<int, std::string>;

std::vector<int> Keys(const Map& map) { return map.keys().toArray(); }

TEST(AdaptiveMap, FormsFollowTheSizeBothWays) {
  Map map;
  EXPECT_EQ(map.put(1, "a"), std::nullopt);
  EXPECT_EQ(map.form(), 1);
  map.put(2, "b");
  map.put(3, "c");
  map.put(4, "d");
  EXPECT_EQ(map.form(), 2) << "4 entries stay a list";
  EXPECT_EQ(map.put(2, "B"), "b");
  EXPECT_EQ(Keys(map), (std::vector<int>{1, 2, 3, 4})) << "an overwritten key keeps its place";
  EXPECT_EQ(map.size(), 4);
  map.put(5, "e");
  EXPECT_EQ(map.form(), 3) << "the 5th entry makes a hash map";
  EXPECT_EQ(map.size(), 5);
  EXPECT_EQ(*map.get(5), "e");
  EXPECT_EQ(map.remove(3), "c");
  EXPECT_EQ(map.form(), 2);
  EXPECT_EQ(map.size(), 4);
  for (int k : {1, 2, 4}) map.remove(k);
  EXPECT_EQ(map.form(), 1);
  EXPECT_EQ(map.remove(5), "e");
  EXPECT_TRUE(map.isEmpty());
  EXPECT_EQ(map.size(), 0);
  EXPECT_EQ(map.get(5), nullptr);
  EXPECT_EQ(map.remove(5), std::nullopt);
}

TEST(AdaptiveMap, KeysAreASnapshotBelowTheHashFormAndLiveInIt) {
  Map small;
  small.put(1, "a");
  small.put(2, "b");
  const auto snapshot = small.keys();
  small.put(3, "c");
  EXPECT_EQ(snapshot.size(), 2);
  EXPECT_FALSE(snapshot.contains(3));
  Map big;
  for (int k = 1; k <= 5; ++k) big.put(k, "x");
  const auto live = big.keys();
  big.put(6, "y");
  EXPECT_TRUE(live.contains(6));
  EXPECT_EQ(live.size(), 6);
}

TEST(AdaptiveMap, EqualityAcrossFormsAndTheUnimplementedParts) {
  Map list, hash;
  for (int k = 1; k <= 4; ++k) list.put(k, std::to_string(k));
  for (int k = 1; k <= 5; ++k) hash.put(k, std::to_string(k));
  hash.remove(5);
  hash.put(5, "5");
  list.put(5, "5");
  list.remove(5);
  hash.remove(5);
  // hash went 5 -> 4 entries (a list built in hash order); list stayed a list.
  EXPECT_TRUE(list == hash);
  EXPECT_TRUE(hash == list);
  EXPECT_EQ(list.hashCode(), hash.hashCode());
  Map bigger;
  for (int k = 1; k <= 5; ++k) bigger.put(k, std::to_string(k));
  Map other;
  for (int k = 1; k <= 5; ++k) other.put(k, k == 3 ? "three" : std::to_string(k));
  EXPECT_FALSE(bigger == other);

  EXPECT_EQ(NotImplementedText([&] { list.values(); }), kNotImplemented);
  auto entries = list.entries();
  EXPECT_EQ(entries.size(), 4);
  EXPECT_TRUE(entries.contains({2, "2"}));
  EXPECT_FALSE(entries.contains({2, "two"}));
  EXPECT_FALSE(entries.remove({2, "two"}));
  EXPECT_EQ(NotImplementedText([&] { entries.remove({2, "2"}); }), kNotImplemented);
  EXPECT_EQ(NotImplementedText([&] { entries.add({9, "9"}); }), kNotImplemented);
  Map fresh;
  for (int k = 1; k <= 3; ++k) fresh.put(k, std::to_string(k));
  auto walk = fresh.entries().iterator();
  EXPECT_EQ(walk.next(), (std::pair<int, std::string>{1, "1"}));
  EXPECT_EQ(walk.next(), (std::pair<int, std::string>{2, "2"}));
  EXPECT_EQ(NotImplementedText([&] { walk.remove(); }), kNotImplemented);
  Map one;
  one.put(7, "seven");
  auto single = one.entries().iterator();
  EXPECT_EQ(single.next().second, "seven");
  EXPECT_THROW(single.next(), quill::util::NoSuchElementException);
  list.clear();
  EXPECT_EQ(list.form(), 0);
  EXPECT_TRUE(list.isEmpty());
}

}  // namespace
