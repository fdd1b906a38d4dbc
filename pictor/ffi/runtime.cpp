#include "pictor/ffi/runtime.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "pictor/ffi/wire.hpp"

namespace pictor_ffi {
namespace {

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

uint8_t* allocate(uint64_t size) {
  if (size == 0) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(size));
  if (!p) throw std::bad_alloc();
  return p;
}

void check_buffer(const ByteBuffer& b) {
  if (b.data == nullptr) {
    if (b.capacity != 0 || b.length != 0) throw InternalFault("null buffer with a non-zero capacity or length");
    return;
  }
  if (b.capacity > kMaxSigned) throw InternalFault("buffer capacity negative or overflowed");
  if (b.length > kMaxSigned || b.length > b.capacity) throw InternalFault("buffer length negative or overflowed");
}

void set_error(CallStatus* status, int8_t code, ByteBuffer buffer) noexcept {
  if (!status) {
    std::free(buffer.data);
    return;
  }
  status->code = code;
  status->error_buf = buffer;
}

}  // namespace

ByteBuffer buffer_allocate(uint64_t size) {
  if (size > kMaxSigned) throw InternalFault("buffer size negative or overflowed");
  uint8_t* data = allocate(size);
  if (data) std::memset(data, 0, size);
  return ByteBuffer{size, size, data};
}

ByteBuffer buffer_from_view(ByteView view) {
  if (view.length < 0) throw InternalFault("bytes length negative or overflowed");
  if (view.data == nullptr) {
    if (view.length != 0) throw InternalFault("null data pointer with a non-zero length");
    return ByteBuffer{0, 0, nullptr};
  }
  auto size = static_cast<uint64_t>(view.length);
  uint8_t* data = allocate(size);
  if (size) std::memcpy(data, view.data, size);
  return ByteBuffer{size, size, data};
}

ByteBuffer buffer_reserve(ByteBuffer buffer, uint64_t additional) {
  OwnedBuffer owned(buffer);
  if (additional > kMaxSigned) throw InternalFault("additional buffer length negative or overflowed");
  owned.check();
  if (buffer.capacity - buffer.length >= additional) return owned.release();
  uint64_t wanted = buffer.length + additional;
  if (wanted > kMaxSigned) throw InternalFault("additional buffer length negative or overflowed");
  auto* data = static_cast<uint8_t*>(std::realloc(buffer.data, wanted));
  if (!data) throw std::bad_alloc();
  owned.release();
  return ByteBuffer{wanted, buffer.length, data};
}

ByteBuffer buffer_of_bytes(const std::vector<uint8_t>& bytes) {
  uint8_t* data = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ByteBuffer{bytes.size(), bytes.size(), data};
}

ByteBuffer buffer_of_text(std::string&& text) {
  uint8_t* data = allocate(text.size());
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  return ByteBuffer{text.size(), text.size(), data};
}

ByteBuffer buffer_of_text(GrownText&& text) noexcept { return text.release(); }

void fail_with_value(CallStatus* status, const std::vector<uint8_t>& error) {
  set_error(status, 1, buffer_of_bytes(error));
}

void fail_with_message(CallStatus* status, const std::string& message) noexcept {
  try {
    set_error(status, 2, buffer_of_bytes(std::vector<uint8_t>(message.begin(), message.end())));
  } catch (...) {
    set_error(status, 2, ByteBuffer{0, 0, nullptr});
  }
}

void fail_with_current(CallStatus* status) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    fail_with_message(status, "the call needs more memory than is available");
  } catch (const std::exception& e) {
    const char* what = e.what();
    fail_with_message(status, what && *what ? what : "Unknown panic!");
  } catch (...) {
    fail_with_message(status, "Unknown panic!");
  }
}

OwnedBuffer::~OwnedBuffer() {
  // A malformed buffer is not ours to free: its pointer cannot be trusted.
  try {
    check_buffer(b_);
  } catch (...) {
    return;
  }
  std::free(b_.data);
}

void OwnedBuffer::check() const { check_buffer(b_); }

}  // namespace pictor_ffi
