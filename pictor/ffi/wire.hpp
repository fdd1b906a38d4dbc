// Serialized form of values crossing the pictor_native boundary: big-endian, no padding.
// Shared by the library's generated glue and the generated caller binding.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pictor_ffi {

// A value could not be read from its serialized form.
class LiftError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_valid_utf8(std::string_view text);

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - pos_; }

  uint8_t u8() { need(1); return data_[pos_++]; }
  int8_t i8() { return static_cast<int8_t>(u8()); }
  uint32_t u32() { return static_cast<uint32_t>(fixed(4)); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() { return fixed(8); }
  double f64() { return std::bit_cast<double>(fixed(8)); }

  bool boolean() {
    uint8_t b = u8();
    if (b > 1) throw LiftError("unexpected byte for Boolean");
    return b == 1;
  }

  bool option_tag() {
    uint8_t b = u8();
    if (b > 1) throw LiftError("unexpected tag byte for Option");
    return b == 1;
  }

  // A signed 32-bit count of a text, bytes value or sequence.
  size_t count() {
    int32_t n = i32();
    if (n < 0) throw LiftError("negative length or count: " + std::to_string(n));
    return static_cast<size_t>(n);
  }

  std::string text() {
    size_t n = count();
    need(n);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    if (!is_valid_utf8(out)) throw LiftError("invalid UTF-8 in string");
    return out;
  }

  std::vector<uint8_t> bytes() {
    size_t n = count();
    need(n);
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

  // Passes over `n` bytes, as `bytes` does after their count.
  void skip(size_t n) {
    need(n);
    pos_ += n;
  }

  int32_t enum_number(const char* name, int32_t variants) {
    int32_t n = i32();
    if (n < 1 || n > variants)
      throw LiftError(std::string("Invalid ") + name + " enum value: " + std::to_string(n));
    return n;
  }

  void finish() const {
    if (remaining() != 0)
      throw LiftError("junk data left in buffer after lifting (count: " + std::to_string(remaining()) + ")");
  }

 private:
  void need(size_t n) const {
    if (remaining() < n)
      throw LiftError("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " +
                      std::to_string(n) + ")");
  }
  uint64_t fixed(size_t n) {
    need(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class WireWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void u32(uint32_t v) { fixed(v, 4); }
  void i32(int32_t v) { fixed(static_cast<uint32_t>(v), 4); }
  void u64(uint64_t v) { fixed(v, 8); }
  void f64(double v) { fixed(std::bit_cast<uint64_t>(v), 8); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void count(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw std::length_error("value too long for its serialized form: " + std::to_string(n));
    i32(static_cast<int32_t>(n));
  }
  void text(std::string_view s) { count(s.size()); out_.insert(out_.end(), s.begin(), s.end()); }
  void bytes(const std::vector<uint8_t>& b) { count(b.size()); out_.insert(out_.end(), b.begin(), b.end()); }
  void enum_number(int32_t n) { i32(n); }

  std::vector<uint8_t>& data() { return out_; }

 private:
  void fixed(uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> out_;
};

inline bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      // Runs of ASCII, eight bytes at a time.
      uint64_t word;
      while (i + sizeof word <= n && (std::memcpy(&word, s + i, sizeof word), (word & 0x8080808080808080u) == 0)) i += sizeof word;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace pictor_ffi
