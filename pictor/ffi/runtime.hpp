// Library side of the foreign boundary: buffers in the library's allocator, reference-counted
// object handles and the call status. Used by the generated glue only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pictor_native.h"

namespace pictor_ffi {

// A fault reported with status code 2 and exactly this message.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text written in the library's allocator for a caller: a result buffer takes it over as it is. It
// grows in place where it can (large blocks are remapped, not copied).
class GrownText {
 public:
  GrownText() = default;
  GrownText(GrownText&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  GrownText& operator=(GrownText&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~GrownText() { std::free(data_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  // Room for `capacity` characters in all; throws std::bad_alloc.
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    auto* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
  }
  GrownText& append(const char* s, size_t n) {
    if (n > capacity_ - size_) grow(n);
    if (n) std::memcpy(data_ + size_, s, n);
    size_ += n;
    return *this;
  }
  GrownText& append(std::string_view s) { return append(s.data(), s.size()); }
  GrownText& append(size_t n, char c) {
    if (n > capacity_ - size_) grow(n);
    if (n) std::memset(data_ + size_, c, n);
    size_ += n;
    return *this;
  }
  GrownText& operator+=(std::string_view s) { return append(s); }
  GrownText& operator+=(char c) { return append(&c, 1); }
  // Puts `s` before the text, moving the text along in place.
  void prepend(std::string_view s) {
    if (s.empty()) return;
    reserve(size_ + s.size());
    std::memmove(data_ + s.size(), data_, size_);
    std::memcpy(data_, s.data(), s.size());
    size_ += s.size();
  }
  // Hands the text over as a result buffer; the text is empty after.
  ByteBuffer release() noexcept {
    ByteBuffer b = data_ ? ByteBuffer{capacity_, size_, reinterpret_cast<uint8_t*>(data_)} : ByteBuffer{0, 0, nullptr};
    data_ = nullptr;
    size_ = capacity_ = 0;
    return b;
  }

 private:
  // Room for `n` more characters, at least twice as much as there was.
  void grow(size_t n) { reserve(std::max({size_ + n, capacity_ * 2, size_t(4096)})); }

  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

ByteBuffer buffer_allocate(uint64_t size);
ByteBuffer buffer_from_view(ByteView view);
ByteBuffer buffer_reserve(ByteBuffer buffer, uint64_t additional);
ByteBuffer buffer_of_bytes(const std::vector<uint8_t>& bytes);
ByteBuffer buffer_of_text(std::string&& text);
ByteBuffer buffer_of_text(GrownText&& text) noexcept;

void fail_with_value(CallStatus* status, const std::vector<uint8_t>& error);
void fail_with_message(CallStatus* status, const std::string& message) noexcept;
// Reports the exception in flight; only for use inside a catch block.
void fail_with_current(CallStatus* status) noexcept;

// An argument buffer taken over by a call: released when the call ends, whatever happens.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(ByteBuffer b) noexcept : b_(b) {}
  ~OwnedBuffer();
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;

  // Throws InternalFault for a buffer that breaks the ByteBuffer rules.
  void check() const;
  const uint8_t* data() const { return b_.data; }
  // The call owns the bytes until it returns: the library may change them in place.
  uint8_t* mutable_data() const { return b_.data; }
  size_t size() const { return static_cast<size_t>(b_.length); }
  std::string take_text() const { return std::string(reinterpret_cast<const char*>(b_.data), size()); }
  // Hands the memory over; the owner forgets it.
  ByteBuffer release() noexcept {
    ByteBuffer b = b_;
    b_ = ByteBuffer{0, 0, nullptr};
    return b;
  }

 private:
  ByteBuffer b_;
};

template <class T>
struct HandleBlock {
  std::atomic<uint64_t> references{1};
  std::shared_ptr<const T> object;
};

template <class T>
HandleBlock<T>* block_of(uint64_t handle) {
  if (handle == 0) throw InternalFault("null object handle");
  return reinterpret_cast<HandleBlock<T>*>(handle);
}

template <class T>
uint64_t new_handle(std::shared_ptr<T> object) {
  auto* block = new HandleBlock<std::remove_const_t<T>>;
  block->object = std::move(object);
  return reinterpret_cast<uint64_t>(block);
}

template <class T>
uint64_t clone_handle(uint64_t handle) {
  block_of<T>(handle)->references.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

template <class T>
void release_handle(uint64_t handle) {
  auto* block = block_of<T>(handle);
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

// The receiver of a method call: its reference is released when the call ends.
template <class T>
class Receiver {
 public:
  explicit Receiver(uint64_t handle) noexcept : handle_(handle) {}
  ~Receiver() {
    if (handle_) release_handle<T>(handle_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  void check() const { block_of<T>(handle_); }
  const T* operator->() const { return block_of<T>(handle_)->object.get(); }
  std::shared_ptr<const T> shared() const { return block_of<T>(handle_)->object; }

 private:
  uint64_t handle_;
};

}  // namespace pictor_ffi
