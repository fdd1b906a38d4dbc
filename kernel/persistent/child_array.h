#pragma once
// ChildArray: the children of a node of a persistent tree, as shared pointers, with a copy that is cheap
// for a path copy: `borrow` takes the children as borrowed slots (borrowed_slots.h), and the array owns
// only those it has replaced since. Any edit other than `replace` first makes it own every child
// (`ownAll`). `lent()` tells the tree that copies borrow from this array, so its node must be copied
// instead of edited in place. Up to 32 children, as a bitmap node has.

#include "kernel/base/bits.h"
#include "kernel/base/borrowed_slots.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace quill::util {

template <class P>
class ChildArray {
 public:
  static constexpr uint32_t kMostChildren = 32;

  ChildArray() = default;
  ChildArray(const ChildArray&) = delete;
  ChildArray& operator=(const ChildArray&) = delete;
  ~ChildArray() { Release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const P& operator[](size_t i) const { return data_[i]; }
  const P* begin() const { return data_; }
  const P* end() const { return data_ + size_; }
  bool lent() const { return lent_.lent(); }

  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }

  void push_back(P child) { insert(size_, std::move(child)); }

  void insert(size_t at, P child) {
    ownAll();
    if (size_ == capacity_) Grow(capacity_ == 0 ? 1 : 2 * capacity_);
    if (at == size_) {
      ::new (static_cast<void*>(data_ + size_)) P(std::move(child));
    } else {
      ::new (static_cast<void*>(data_ + size_)) P(std::move(data_[size_ - 1]));
      std::move_backward(data_ + at, data_ + size_ - 1, data_ + size_);
      data_[at] = std::move(child);
    }
    ++size_;
  }

  void erase(size_t at) {
    ownAll();
    std::move(data_ + at + 1, data_ + size_, data_ + at);
    std::destroy_at(data_ + --size_);
  }

  void replace(size_t at, P child) {
    if (!origin_ || (owned_ >> at & 1u) != 0) {
      data_[at] = std::move(child);
      return;
    }
    ::new (static_cast<void*>(data_ + at)) P(std::move(child));  // over an image: nothing to release
    owned_ |= uint32_t{1} << at;
    if (PopCount(owned_) > kMostOwnedWhileBorrowing) ownAll();
  }

  // This empty array as `from`'s children, with room for `room` more. The images are kept alive by
  // from's own origin when it borrows, else by `holder`, what keeps `from` alive (its node); `from` is
  // then lent.
  void borrow(const ChildArray& from, std::shared_ptr<const void> holder, size_t room) {
    if (from.size_ == 0 || from.size_ > kMostChildren) {
      copy(from, room);
      return;
    }
    Grow(from.size_ + room);
    CopyImages(from.begin(), from.end(), data_);
    size_ = from.size_;
    if (from.origin_) {
      owned_ = from.owned_;
      CountUses(data_, owned_);  // the children `from` owns: it may go first
      origin_ = from.origin_;
    } else {
      from.lent_.lend();
      origin_ = std::move(holder);
    }
  }

 private:
  // This empty array as a counted copy of `from`'s children, with room for `room` more.
  void copy(const ChildArray& from, size_t room) {
    if (from.size_ + room == 0) return;
    for (const P& child : from) PrefetchUseCount(child);
    Grow(from.size_ + room);
    std::uninitialized_copy(from.begin(), from.end(), data_);
    size_ = from.size_;
  }

  // In place: this array owns every child, and borrows nothing.
  void ownAll() {
    if (!origin_) return;
    CountUnowned(data_, size_, owned_);
    owned_ = 0;
    origin_.reset();
  }

  // Room for n children. They move as bytes: a shared pointer relocates so, and an image must.
  void Grow(size_t n) {
    P* grown = static_cast<P*>(::operator new(n * sizeof(P)));
    CopyImages(begin(), end(), grown);
    ::operator delete(data_);
    data_ = grown;
    capacity_ = static_cast<uint32_t>(n);
  }

  void Release() {
    if (data_ == nullptr) return;
    if (origin_) {
      DestroyOwned(data_, owned_);
    } else {
      for (uint32_t i = 0; i < size_; ++i) PrefetchUseCount(data_[i]);
      std::destroy_n(data_, size_);
    }
    ::operator delete(data_);
    data_ = nullptr;
  }

  P* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t owned_ = 0;  // by index, while the array borrows
  LendMark lent_;
  std::shared_ptr<const void> origin_;
};

}  // namespace quill::util
