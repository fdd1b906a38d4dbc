/*
 * Covers the priority queue, the unmodifiable set view and the sequence hash. Queue tests store
 * jobs ordered by priority alone but equal only when the names match too, and read positions
 * through Names, which lists the backing heap and not the polling order. Small fixed heaps pin
 * down single moves, and a long random run compares the queue with a multiset.
 */
#include "kernel/util/hash_funcs.h"
#include "kernel/util/priority_queue.h"
#include "kernel/util/unmodifiable_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quill::util {
namespace {

// Elements that compare by priority only, so ties between different elements can be observed.
struct Job {
  int priority;
  std::string name;
  bool operator==(const Job&) const = default;
};
int ByPriority(const Job& a, const Job& b) { return a.priority < b.priority ? -1 : a.priority > b.priority ? 1 : 0; }

using Queue = PriorityQueue<Job, int (*)(const Job&, const Job&)>;

std::vector<std::string> Names(const Queue& q) {
  std::vector<std::string> out;
  for (const Job& j : q) out.push_back(j.name);
  return out;
}

template <class Q>
void ExpectHeap(const Q& q, int (*compare)(const Job&, const Job&)) {
  const auto list = q.toArray();
  // The parent of index k is (k - 1) / 2, and it may tie with its child but not come after it. A
  // failed ASSERT leaves only this helper, not the calling test.
  for (size_t k = 1; k < list.size(); ++k) ASSERT_LE(compare(list[(k - 1) / 2], list[k]), 0) << "at " << k;
}

TEST(PriorityQueueTest, EmptyQueueGivesNothing) {
  Queue q(ByPriority);
  EXPECT_EQ(q.peek(), std::nullopt);
  EXPECT_EQ(q.poll(), std::nullopt);
  EXPECT_TRUE(q.isEmpty());
  EXPECT_THROW(q.removeAt(0), IndexOutOfBoundsException);
  q.add({1, "a"});
  EXPECT_THROW(q.removeAt(-1), IndexOutOfBoundsException);
  // Index 1 equals the size, the first position past the end.
  EXPECT_THROW(q.removeAt(1), IndexOutOfBoundsException);
  // The refused calls left the queue as it was.
  EXPECT_EQ(q.size(), 1);
}

TEST(PriorityQueueTest, TiesKeepTheirPlace) {
  Queue q(ByPriority);
  q.add({1, "first"});
  q.add({1, "second"});  // equal to its parent: stays below it
  EXPECT_EQ(Names(q), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(q.poll()->name, "first");

  // Sinking stops above a child that compares equal: [0, 5a, 5b] poll -> 5b moves to the root and stays.
  Queue sink(ByPriority);
  for (Job j : {Job{0, "zero"}, Job{5, "a"}, Job{5, "b"}}) sink.add(j);
  sink.poll();
  EXPECT_EQ(Names(sink), (std::vector<std::string>{"b", "a"}));
}

TEST(PriorityQueueTest, RemoveAtSinksOrRaisesTheReplacement) {
  Queue last(ByPriority);
  for (int p : {1, 2, 3}) last.add({p, std::to_string(p)});
  last.removeAt(2);  // last position: the list only shortens
  EXPECT_EQ(Names(last), (std::vector<std::string>{"1", "2"}));

  // Heap [0, 10, 1, 11, 12, 2, 3]: removing 11 (index 3) brings 3 there, smaller than its parent 10.
  Queue rise(ByPriority);
  // Each value is added below a parent no larger than itself, so nothing rises and the list keeps
  // insertion order.
  for (int p : {0, 10, 1, 11, 12, 2, 3}) rise.add({p, std::to_string(p)});
  ASSERT_EQ(Names(rise), (std::vector<std::string>{"0", "10", "1", "11", "12", "2", "3"}));
  EXPECT_TRUE(rise.remove({11, "11"}));
  // The 3 has no children at index 3, so it cannot sink. It then rises past 10 and stops below 0,
  // leaving 10 at index 3.
  EXPECT_EQ(Names(rise), (std::vector<std::string>{"0", "3", "1", "10", "12", "2"}));
  EXPECT_FALSE(rise.remove({11, "11"}));
  ExpectHeap(rise, ByPriority);
}

TEST(PriorityQueueTest, RemoveIfAsksOnceThenRemoves) {
  Queue q(ByPriority);
  for (int p : {4, 1, 3, 2}) q.add({p, std::to_string(p)});
  int calls = 0;
  EXPECT_FALSE(q.removeIf([&](const Job&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(q.size(), 4);
  // The list is [1, 2, 3, 4] here. Removing 2 moves 4 into its slot, where a scan that removed as
  // it went could pass over it; collecting 2 and 4 first avoids that.
  EXPECT_TRUE(q.removeIf([](const Job& j) { return j.priority % 2 == 0; }));
  EXPECT_EQ(q.size(), 2);
  EXPECT_TRUE(q.contains({1, "1"}));
  EXPECT_FALSE(q.contains({2, "2"}));
  EXPECT_TRUE(q.containsAll(std::vector<Job>{{1, "1"}, {3, "3"}}));
  EXPECT_TRUE(q.removeIf([](const Job&) { return true; }));
  EXPECT_TRUE(q.isEmpty());
}

TEST(PriorityQueueTest, PollsInPriorityOrderAgainstAModel) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(5);
  Queue q(ByPriority);
  std::multiset<int> model;
  for (int op = 0; op < 5000; ++op) {
    // About two draws in three add, so the queue tends to grow. An empty model forces an add,
    // which means poll has an element to return whenever it is called below.
    if (rng() % 3 != 0 || model.empty()) {
      const int p = static_cast<int>(rng() % 50);
      // With one shared name, jobs of equal priority are fully equal, so a multiset of priorities
      // is an exact model.
      q.add({p, "x"});
      model.insert(p);
    } else if (rng() % 2) {
      ASSERT_EQ(q.poll()->priority, *model.begin());
      model.erase(model.begin());
    } else {
      const int p = static_cast<int>(rng() % 50);
      ASSERT_EQ(q.remove({p, "x"}), model.count(p) > 0);
      // Erasing through the iterator drops one copy, as the queue does. Erasing by value would
      // drop every copy of p.
      if (auto it = model.find(p); it != model.end()) model.erase(it);
    }
    ASSERT_EQ(q.size(), static_cast<int32_t>(model.size()));
    ASSERT_EQ(q.peek().has_value(), !model.empty());
    if (!model.empty()) {
      ASSERT_EQ(q.peek()->priority, *model.begin());
    }
  }
  ExpectHeap(q, ByPriority);
}

TEST(UnmodifiableSetTest, ReadsPassThroughAndChangesFail) {
  std::set<int> shown{1, 2};
  UnmodifiableSet<std::set<int>> view(shown);
  EXPECT_TRUE(view.contains(1));
  EXPECT_EQ(view.size(), 2);
  EXPECT_TRUE(view.containsAll(std::vector<int>{1, 2}));
  EXPECT_FALSE(view.containsAll(std::vector<int>{3}));
  EXPECT_THROW(view.add(1), UnsupportedOperationException);  // even when present
  EXPECT_THROW(view.add(3), UnsupportedOperationException);
  EXPECT_THROW(view.addAll(std::vector<int>{4}), UnsupportedOperationException);
  EXPECT_THROW(view.remove(1), UnsupportedOperationException);
  EXPECT_EQ(shown, (std::set<int>{1, 2}));
  auto it = view.iterator();
  EXPECT_EQ(it.next(), 1);
  EXPECT_THROW(it.remove(), UnsupportedOperationException);
  // The refused remove did not move the iterator, so it goes on with 2.
  EXPECT_EQ(it.next(), 2);
  EXPECT_FALSE(it.hasNext());
  EXPECT_THROW(it.next(), NoSuchElementException);
  // The view refers to the set and holds no copy, so a later insertion shows through it.
  shown.insert(3);
  EXPECT_TRUE(view.contains(3));
  EXPECT_EQ(view.toArray(), (std::vector<int>{1, 2, 3}));
  try {
    view.add(5);
  } catch (const UnsupportedOperationException& e) {
    EXPECT_FALSE(e.message().has_value());
  }
}

TEST(HashFuncsTest, SequenceHashes) {
  EXPECT_EQ(HashFuncs::hash(), 1);
  // An absent value adds 0 but still takes a step, 31 * 1 + 0, so it differs from the empty
  // sequence.
  EXPECT_EQ(HashFuncs::hash(std::nullopt), 31);
  EXPECT_EQ(HashFuncs::hash(nullptr), 31);
  EXPECT_EQ(HashFuncs::hash(1), 32);
  // The first value gives 31 * 1 + 1 = 32, the second 31 * 32 + 2 = 994. Order therefore matters.
  EXPECT_EQ(HashFuncs::hash(1, 2), 994);
  EXPECT_EQ(HashFuncs::hash(std::optional<int>(), std::string("a")), 31 * 31 + 97);
  // The high half has to count: keeping only the low 32 bits would hash this value to 0 and give
  // 31.
  EXPECT_EQ(HashFuncs::hash(int64_t{1} << 32), 32);
}

}  // namespace
}  // namespace quill::util
