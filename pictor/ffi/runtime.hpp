// Library side of the foreign boundary: buffers in the library's allocator, reference-counted
// object handles and the call status. Used by the generated glue only.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "pictor_native.h"

namespace pictor_ffi {

// A fault reported with status code 2 and exactly this message.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

ByteBuffer buffer_allocate(uint64_t size);
ByteBuffer buffer_from_view(ByteView view);
ByteBuffer buffer_reserve(ByteBuffer buffer, uint64_t additional);
ByteBuffer buffer_of_bytes(const std::vector<uint8_t>& bytes);
ByteBuffer buffer_of_text(std::string&& text);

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
