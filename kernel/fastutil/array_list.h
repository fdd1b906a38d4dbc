/*
 * Keeps integers in one contiguous array reached through a raw pointer, which aims either at an
 * array the list owns or at one lent by a caller. Additions go through a single growth step that,
 * when room runs out, moves the elements to a larger owned array and so ends any borrowing. Copies
 * get an array of their own, while moves hand over the pointer as it is, borrowed or not.
 * Comparison, hashing and text read just the elements in use, so spare capacity never affects
 * them.
 */
#pragma once
// IntArrayList / LongArrayList: growable lists of unboxed 32-bit or 64-bit integers.
// An empty list holds no array; its first add allocates 10 slots, later growth adds half the capacity.
// A LongArrayList made by `wrap` writes through to the caller's array until its first growth.

#include "kernel/base/errors.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace quill::fastutil {

template <class T>
class PrimitiveArrayList {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);
  // Gates the members that exist for one width: the capacity constructor, wrap and sort for 64-bit
  // lists, removeAt for 32-bit ones.
  static constexpr bool kLong = std::is_same_v<T, int64_t>;

 public:
  static constexpr int32_t DEFAULT_INITIAL_CAPACITY = 10;
  static constexpr int32_t MAX_ARRAY_SIZE = 2147483639;  // 2^31 - 9

  PrimitiveArrayList() = default;

  explicit PrimitiveArrayList(int32_t capacity)
    requires kLong
  {
    if (capacity < 0) {
      throw util::IllegalArgumentException("Initial capacity (" + std::to_string(capacity) + ") is negative");
    }
    // Capacity 0 leaves the list without an array, so its first add takes the 10-slot path in
    // grow, as for a default-made list.
    if (capacity > 0) allocate(capacity);
  }

  // A list over `array` itself (no copy) holding its first `length` elements.
  static PrimitiveArrayList wrap(std::span<T> array, int32_t length)
    requires kLong
  {
    if (length < 0) {
      throw util::IllegalArgumentException("The specified length (" + std::to_string(length) + ") is negative");
    }
    if (static_cast<size_t>(length) > array.size()) {
      throw util::IllegalArgumentException("The specified length (" + std::to_string(length) +
                                           ") is greater than the array size (" + std::to_string(array.size()) +
                                           ")");
    }
    PrimitiveArrayList list;
    // owned_ stays empty, so the list never frees the caller's array, which must live for as long
    // as this list, or one moved from it, still points there.
    list.a_ = array.data();
    list.capacity_ = static_cast<int32_t>(array.size());
    list.size_ = length;
    return list;
  }

  PrimitiveArrayList(const PrimitiveArrayList& other) { copyFrom(other); }
  PrimitiveArrayList& operator=(const PrimitiveArrayList& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }
  PrimitiveArrayList(PrimitiveArrayList&& other) noexcept { *this = std::move(other); }
  PrimitiveArrayList& operator=(PrimitiveArrayList&& other) noexcept {
    owned_ = std::move(other.owned_);
    // The source is left empty with no array, so it can be filled again without touching the
    // elements it gave away.
    a_ = std::exchange(other.a_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  int32_t size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  int32_t capacity() const { return capacity_; }

  void add(T element) {
    grow(size_ + 1);
    a_[size_++] = element;
  }

  T get(int32_t index) const {
    if (index >= size_ || index < 0) {
      throw util::IndexOutOfBoundsException("Index " + std::to_string(index) + " out of bounds for length " +
                                            std::to_string(size_));
    }
    return a_[index];
  }

  T removeAt(int32_t index)
    requires(!kLong)
  {
    if (index >= size_ || index < 0) {
      throw util::IndexOutOfBoundsException("Index (" + std::to_string(index) + ") out of bounds for length (" +
                                            std::to_string(size_) + ")");
    }
    const T old = a_[index];
    --size_;
    // size_ is already reduced, so a_ + size_ + 1 is the old end. Removing index 0 of [1, 2, 3]
    // copies 2 and 3 one place left; removing the last element copies nothing.
    if (index != size_) std::copy(a_ + index + 1, a_ + size_ + 1, a_ + index);
    return old;
  }

  void sort()
    requires kLong
  {
    // Sorts in place, so a wrapped array is reordered for its owner too.
    std::sort(a_, a_ + size_);
  }

  // -1, 0 or 1: element-wise signed order, a proper prefix first.
  int32_t compareTo(const PrimitiveArrayList& other) const {
    const int32_t common = std::min(size_, other.size_);
    for (int32_t i = 0; i < common; ++i) {
      // Compares rather than subtracts, as a difference of far-apart values could overflow.
      if (a_[i] != other.a_[i]) return a_[i] < other.a_[i] ? -1 : 1;
    }
    if (size_ == other.size_) return 0;
    return size_ < other.size_ ? -1 : 1;
  }
  bool operator==(const PrimitiveArrayList& other) const { return this == &other || compareTo(other) == 0; }

  int32_t hashCode() const {
    uint32_t h = 1;
    // Unsigned arithmetic lets the product wrap. [1, 2] gives 31 * 1 + 1 = 32, then 31 * 32 + 2 =
    // 994; an empty list gives 1. Just the low 32 bits of a 64-bit element count.
    for (int32_t i = 0; i < size_; ++i) h = 31 * h + static_cast<uint32_t>(static_cast<uint64_t>(a_[i]));
    return static_cast<int32_t>(h);
  }
  friend int32_t QuillHash(const PrimitiveArrayList& l) { return l.hashCode(); }

  std::string toString() const {
    std::string out = "[";
    for (int32_t i = 0; i < size_; ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(a_[i]);
    }
    out += ']';
    return out;
  }
  friend void QuillText(std::string& out, const PrimitiveArrayList& l) { out += l.toString(); }

  // Growth replaces the array, so pointers taken here do not survive an add that grows the list.
  const T* begin() const { return a_; }
  const T* end() const { return a_ + size_; }

 private:
  void grow(int32_t capacity) {
    if (capacity <= capacity_) return;
    int32_t length;
    if (capacity_ == 0) {
      length = std::max(capacity, DEFAULT_INITIAL_CAPACITY);
    } else {
      // Capacity 10 grows to 15, then 22, then 33. From capacity 1 half rounds down to nothing, so
      // the requested 2 wins below.
      const int64_t grown = std::min<int64_t>(static_cast<int64_t>(capacity_) + (capacity_ >> 1), MAX_ARRAY_SIZE);
      length = static_cast<int32_t>(std::max<int64_t>(capacity, grown));
    }
    std::unique_ptr<T[]> fresh(new T[static_cast<size_t>(length)]());
    // The elements are copied before owned_ is replaced, because a_ may point into the array that
    // the replacement frees.
    if (size_ > 0) std::copy(a_, a_ + size_, fresh.get());
    owned_ = std::move(fresh);
    a_ = owned_.get();
    capacity_ = length;
  }

  void allocate(int32_t capacity) {
    owned_.reset(new T[static_cast<size_t>(capacity)]());
    a_ = owned_.get();
    capacity_ = capacity;
  }

  void copyFrom(const PrimitiveArrayList& other) {
    // Frees the old array first, so a list must not be copied onto itself; assignment checks for
    // that.
    owned_.reset();
    a_ = nullptr;
    capacity_ = size_ = 0;
    if (other.capacity_ > 0) allocate(other.capacity_);
    if (other.size_ > 0) std::copy(other.a_, other.a_ + other.size_, a_);
    size_ = other.size_;
  }

  std::unique_ptr<T[]> owned_;
  // When owned_ holds an array, a_ points to its start.
  T* a_ = nullptr;  // owned_, or a wrapped array of the caller
  int32_t capacity_ = 0;
  int32_t size_ = 0;
};

using IntArrayList = PrimitiveArrayList<int32_t>;
using LongArrayList = PrimitiveArrayList<int64_t>;
using IntList = IntArrayList;
using MutableIntList = IntArrayList;
using LongList = LongArrayList;
using MutableLongList = LongArrayList;

}  // namespace quill::fastutil
