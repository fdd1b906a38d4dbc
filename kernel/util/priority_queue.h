#pragma once
// PriorityQueue: a binary min-heap ordered by a comparator (compare(a, b) < 0 when a comes first).
// Ties keep their place: an element never rises above, nor sinks below, one that compares equal to it.
// Membership (contains, remove) uses the elements' own ==. Iteration is in heap order, not priority order.
// Used by one thread at a time.

#include "kernel/base/errors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quill::util {

template <class T, class Compare = std::function<int(const T&, const T&)>>
class PriorityQueue {
 public:
  explicit PriorityQueue(Compare compare) : compare_(std::move(compare)) {}

  bool add(T e) {
    list_.push_back(e);
    siftUp(static_cast<int32_t>(list_.size()) - 1, std::move(e));
    return true;
  }

  template <class Range>
  bool addAll(const Range& elements) {
    for (const auto& e : elements) add(e);
    return true;
  }

  std::optional<T> peek() const { return list_.empty() ? std::nullopt : std::optional<T>(list_.front()); }

  std::optional<T> poll() {
    if (list_.empty()) return std::nullopt;
    T first = list_.front();
    removeAt(0);
    return first;
  }

  // Removes the first element equal to e in list order.
  bool remove(const T& e) {
    for (size_t i = 0; i < list_.size(); ++i) {
      if (list_[i] == e) {
        removeAt(static_cast<int32_t>(i));
        return true;
      }
    }
    return false;
  }

  // Asks the predicate once per element before removing anything, then removes the matches in list order.
  template <class Pred>
  bool removeIf(Pred&& predicate) {
    std::vector<T> matched;
    for (const T& e : list_) {
      if (predicate(e)) matched.push_back(e);
    }
    for (const T& e : matched) remove(e);
    return !matched.empty();
  }

  void removeAt(int32_t i) {
    if (i < 0 || i >= size()) throw IndexOutOfBoundsException();
    const int32_t s = size() - 1;
    if (i == s) {
      list_.pop_back();
      return;
    }
    T moved = std::move(list_.back());
    list_.pop_back();
    siftDown(i, moved);
    if (list_[i] == moved) siftUp(i, std::move(moved));
  }

  bool contains(const T& e) const {
    for (const T& x : list_) {
      if (x == e) return true;
    }
    return false;
  }
  template <class Range>
  bool containsAll(const Range& elements) const {
    for (const auto& e : elements) {
      if (!contains(e)) return false;
    }
    return true;
  }

  bool isEmpty() const { return list_.empty(); }
  int32_t size() const { return static_cast<int32_t>(list_.size()); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  std::vector<T> toArray() const { return list_; }

 private:
  void siftUp(int32_t k, T x) {
    while (k > 0) {
      const int32_t parent = static_cast<int32_t>(static_cast<uint32_t>(k - 1) >> 1);
      if (compare_(x, list_[parent]) >= 0) break;
      list_[k] = list_[parent];
      k = parent;
    }
    list_[k] = std::move(x);
  }

  void siftDown(int32_t k, const T& x) {
    const int32_t n = size();
    const int32_t half = n / 2;
    while (k < half) {
      int32_t child = 2 * k + 1;
      const int32_t right = child + 1;
      if (right < n && compare_(list_[child], list_[right]) > 0) child = right;
      if (compare_(x, list_[child]) <= 0) break;
      list_[k] = list_[child];
      k = child;
    }
    list_[k] = x;
  }

  Compare compare_;
  std::vector<T> list_;
};

}  // namespace quill::util
