/*
 * Checks the growable int and long lists from outside: how capacity grows, which exceptions and
 * texts bad indexes and lengths give, and how lists compare, hash, print, sort and search. Several
 * cases build a list through ListOf and compare it with literal results. The wrap and sort cases
 * keep hold of the backing vector instead, so that a write can be seen from both sides.
 */
#include "kernel/fastutil/array_list.h"
#include "kernel/fastutil/extensions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::fastutil {
namespace {

// The element type is read off L::get, so one helper serves both lists; decltype does not evaluate
// the call, so get(0) never runs on an empty list.
template <class L>
L ListOf(std::initializer_list<decltype(std::declval<L>().get(0))> elements) {
  L list;
  for (auto e : elements) list.add(e);
  return list;
}

// A full list grows by half its capacity, rounded down, so 15 + 7 gives 22; a list of capacity 0
// goes to 10 on its first add.
TEST(ArrayListTest, GrowthSequences) {
  IntArrayList ints;
  EXPECT_EQ(ints.capacity(), 0);
  std::vector<int32_t> capacities;
  for (int32_t i = 0; i < 73; ++i) {
    ints.add(i);
    // Only a changed capacity is recorded, so each growth step appears once; 73 adds fill the last
    // step exactly.
    if (capacities.empty() || capacities.back() != ints.capacity()) capacities.push_back(ints.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{10, 15, 22, 33, 49, 73}));

  LongArrayList three(3);
  capacities.clear();
  for (int64_t i = 0; i < 13; ++i) {
    three.add(i);
    if (capacities.empty() || capacities.back() != three.capacity()) capacities.push_back(three.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{3, 4, 6, 9, 13}));

  LongArrayList zero(0);
  EXPECT_EQ(zero.capacity(), 0);
  zero.add(1);
  EXPECT_EQ(zero.capacity(), 10);
  for (int64_t i = 0; i < 13; ++i) EXPECT_EQ(three.get(static_cast<int32_t>(i)), i);
}

// get writes bare numbers and removeAt puts them in parentheses; StrEq compares the whole text, so
// the two wordings must stay distinct.
TEST(ArrayListTest, ErrorTexts) {
  using testing::StrEq;
  using testing::ThrowsMessage;
  using util::IllegalArgumentException;
  using util::IndexOutOfBoundsException;
  IntArrayList empty;
  const IntArrayList two = ListOf<IntArrayList>({1, 2});
  EXPECT_THAT([&] { empty.get(-1); }, ThrowsMessage<IndexOutOfBoundsException>(StrEq("Index -1 out of bounds for length 0")));
  EXPECT_THAT([&] { two.get(2); }, ThrowsMessage<IndexOutOfBoundsException>(StrEq("Index 2 out of bounds for length 2")));
  IntArrayList removable = two;
  EXPECT_THAT([&] { removable.removeAt(2); },
              ThrowsMessage<IndexOutOfBoundsException>(StrEq("Index (2) out of bounds for length (2)")));
  EXPECT_THAT([&] { removable.removeAt(-1); },
              ThrowsMessage<IndexOutOfBoundsException>(StrEq("Index (-1) out of bounds for length (2)")));
  // Both refused removals must leave the elements untouched, so the bounds check has to come
  // before any shifting.
  EXPECT_EQ(removable, two);
  EXPECT_THAT([] { LongArrayList(-1); }, ThrowsMessage<IllegalArgumentException>(StrEq("Initial capacity (-1) is negative")));
  std::vector<int64_t> none;
  EXPECT_THAT([&] { LongArrayList::wrap(none, 1); },
              ThrowsMessage<IllegalArgumentException>(StrEq("The specified length (1) is greater than the array size (0)")));
  std::vector<int64_t> three{1, 2, 3};
  EXPECT_THAT([&] { LongArrayList::wrap(three, -1); },
              ThrowsMessage<IllegalArgumentException>(StrEq("The specified length (-1) is negative")));
}

TEST(ArrayListTest, RemoveAtShiftsTheTail) {
  IntArrayList list = ListOf<IntArrayList>({5, 6, 7});
  EXPECT_EQ(list.removeAt(0), 5);
  EXPECT_EQ(list.toString(), "[6, 7]");
  EXPECT_EQ(list.removeAt(1), 7);
  EXPECT_EQ(list.toString(), "[6]");
  EXPECT_EQ(list.capacity(), 10);
}

TEST(ArrayListTest, CompareToOrdersByElementsThenLength) {
  struct Case {
    std::vector<int32_t> a, b;
    int32_t expected;
  };
  // The first differing element decides, and length counts only when one list is a prefix of the
  // other, as {1, 2} before {1, 2, 0}. Results are exactly -1, 0 or 1.
  const std::vector<Case> cases = {
      {{1, 2}, {1, 3}, -1}, {{1, 2}, {1, 2, 0}, -1}, {{-1}, {0}, -1}, {{}, {}, 0},
      {{1, 3}, {1, 2}, 1},  {{1, 2, 0}, {1, 2}, 1},  {{4, 4}, {4, 4}, 0},
  };
  for (const Case& c : cases) {
    IntArrayList a, b;
    for (int32_t e : c.a) a.add(e);
    for (int32_t e : c.b) b.add(e);
    EXPECT_EQ(a.compareTo(b), c.expected) << a.toString() << " vs " << b.toString();
    EXPECT_EQ(a == b, c.expected == 0);
  }
  // The low 32 bits of 1 << 40 are all 0, so a comparison narrowed to int32_t would rank it below
  // 1.
  LongArrayList big = ListOf<LongArrayList>({int64_t{1} << 40}), small = ListOf<LongArrayList>({1});
  EXPECT_EQ(big.compareTo(small), 1);
}

TEST(ArrayListTest, HashesAndTexts) {
  EXPECT_EQ(IntArrayList().hashCode(), 1);
  // The hash starts at 1 and takes 31 * h + element: 31 * 1 + 1 = 32, then 31 * 32 + 2 = 994.
  EXPECT_EQ(ListOf<IntArrayList>({1}).hashCode(), 32);
  EXPECT_EQ(ListOf<IntArrayList>({1, 2}).hashCode(), 994);
  // 1 << 32 counts as its low 32 bits, 0, giving 31; folding in the upper half would give 32.
  EXPECT_EQ(ListOf<LongArrayList>({4294967296}).hashCode(), 31);
  EXPECT_EQ(ListOf<LongArrayList>({0}).hashCode(), 31);
  EXPECT_EQ(IntArrayList().toString(), "[]");
  EXPECT_EQ(ListOf<IntArrayList>({1, 2, 3}).toString(), "[1, 2, 3]");
  EXPECT_EQ(ListOf<IntArrayList>({-7}).toString(), "[-7]");
  EXPECT_EQ(ListOf<LongArrayList>({4294967296}).toString(), "[4294967296]");
}

TEST(ArrayListTest, WrapSharesTheArrayUntilGrowth) {
  std::vector<int64_t> backing{9};
  LongArrayList list = LongArrayList::wrap(backing, 1);
  EXPECT_EQ(list.size(), 1);
  EXPECT_EQ(list.get(0), 9);
  backing[0] = 10;
  EXPECT_EQ(list.get(0), 10);
  list.add(11);  // grows: the list leaves the caller's array
  backing[0] = 12;
  EXPECT_EQ(list.get(0), 10);
  EXPECT_EQ(list.get(1), 11);

  std::vector<int64_t> pair{1, 2};
  LongArrayList prefix = LongArrayList::wrap(pair, 0);
  EXPECT_EQ(prefix.size(), 0);
  prefix.add(5);  // fits in the wrapped array
  EXPECT_EQ(pair[0], 5);
}

TEST(ArrayListTest, SortLeavesElementsBeyondSize) {
  // The wrapped length is 3, and -100 past it is the smallest value, so sorting the whole vector
  // would move it to the front.
  std::vector<int64_t> backing{3, -1, 2, -100};
  LongArrayList list = LongArrayList::wrap(backing, 3);
  list.sort();
  EXPECT_EQ(list.toString(), "[-1, 2, 3]");
  EXPECT_EQ(backing[3], -100);
}

TEST(ListExtensionsTest, IndicesAndFirstNotNull) {
  IntArrayList list = ListOf<IntArrayList>({4, 5, 6});
  std::vector<int32_t> seen;
  for (int32_t i : IntListExtensionsFuncs::indices(list)) seen.push_back(i);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(IntListExtensionsFuncs::indices(IntArrayList()).empty());
  EXPECT_EQ(LongListExtensionsFuncs::indices(ListOf<LongArrayList>({1, 2})).size(), 2u);

  std::vector<int32_t> called;
  // The callback declines 4 and accepts 5, which ends the search, so 6 must never reach it.
  const auto firstOdd = IntListExtensionsFuncs::firstNotNullOfOrNull(list, [&](int32_t e) {
    called.push_back(e);
    return e % 2 == 1 ? std::optional<std::string>("odd " + std::to_string(e)) : std::nullopt;
  });
  EXPECT_EQ(firstOdd, "odd 5");
  EXPECT_EQ(called, (std::vector<int32_t>{4, 5}));
  bool calledOnEmpty = false;
  EXPECT_EQ(IntListExtensionsFuncs::firstNotNullOfOrNull(IntArrayList(),
                                                         [&](int32_t) {
                                                           calledOnEmpty = true;
                                                           return std::optional<int>(1);
                                                         }),
            std::nullopt);
  EXPECT_FALSE(calledOnEmpty);
}

}  // namespace
}  // namespace quill::fastutil
