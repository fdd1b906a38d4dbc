#pragma once
// The byte-level machinery under the generated message codecs: varints, keys, the decode error with
// its context stack, the bounded reader every decoder runs on, and the field merge rules.
//
// Decoders never allocate from a length they have not checked against the bytes that remain.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace ombrix::protocol {

// The value of a `bytes` field.
using Bytes = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view WireTypeName(WireType type);

// Why a message could not be decoded: a description and the (message, field) pairs it passed through,
// innermost first.
class DecodeError {
 public:
  using Context = std::pair<std::string_view, std::string_view>;

  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  void Push(std::string_view message, std::string_view field) { context_.emplace_back(message, field); }

  const std::string& description() const { return description_; }
  const std::vector<Context>& context() const { return context_; }

  // "failed to decode Protobuf message: Outer.field: Inner.field: description"
  std::string DisplayText() const;

  bool operator==(const DecodeError&) const = default;

 private:
  std::string description_;
  std::vector<Context> context_;
};

inline constexpr std::string_view kInvalidEnumerationValue = "invalid enumeration value";

// A decoded value or the reason there is none.
template <class T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T value) : state_(std::in_place_index<0>, std::move(value)) {}             // NOLINT: implicit
  Decoded(DecodeError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
  // A default value, to be filled in place.
  explicit Decoded(std::in_place_t) : state_(std::in_place_index<0>) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const DecodeError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DecodeError> state_;
};

// The well-known google.protobuf.Empty: no fields, every received field skipped, text form "()".
struct Empty {
  bool operator==(const Empty&) const = default;
};

namespace wire {

inline constexpr int kRecursionBudget = 100;

// Bytes of the varint for `value`: from the position of its highest set bit, 0 taking one byte.
constexpr std::size_t VarintLength(std::uint64_t value) {
  return static_cast<std::size_t>(((63 - __builtin_clzll(value | 1)) * 9 + 73) / 64);
}

inline std::uint8_t* WriteVarint(std::uint64_t value, std::uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// int32 and enum values travel sign-extended to 64 bits.
constexpr std::uint64_t SignExtended(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

inline std::uint8_t* WriteBytes(const void* data, std::size_t size, std::uint8_t* out) {
  out = WriteVarint(size, out);
  if (size != 0) std::memcpy(out, data, size);
  return out + size;
}

// Key, length and content of a length-delimited value of `size` bytes.
constexpr std::size_t DelimitedLength(std::size_t key_length, std::size_t size) {
  return key_length + VarintLength(size) + size;
}

bool IsValidUtf8(const std::uint8_t* data, std::size_t size);

// A long string or bytes value that an encoding left where it lies: it belongs at `at` in the
// encoded bytes, which go on after it.
struct LongRun {
  const std::uint8_t* at;
  const void* data;
  std::size_t size;
};

// The lengths of the nested messages of one encoding, each computed once: the length pass reserves
// a slot for a nested message before it measures the messages inside it, so the slots stand in the
// order in which the encoding pass writes the length prefixes and reads them back.
// An encoding pass may also leave long values out and list them instead (ListLongRuns).
class LengthCache {
 public:
  // From now on the encoding pass writes only the length prefix of a string or bytes value of at
  // least `from` bytes and adds the value to `runs`.
  void ListLongRuns(std::vector<LongRun>* runs, std::size_t from) {
    long_runs_ = runs;
    long_from_ = from;
  }
  bool ListsLongRun(std::size_t size) const { return long_runs_ != nullptr && size >= long_from_; }
  void AddLongRun(const std::uint8_t* at, const void* data, std::size_t size) { long_runs_->push_back({at, data, size}); }

  std::size_t Reserve() {
    if (count_ < kInline) {
      inline_[count_] = 0;
    } else {
      overflow_.push_back(0);
    }
    return count_++;
  }
  void Set(std::size_t slot, std::size_t length) { At(slot) = length; }
  std::size_t Next() { return At(read_++); }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t& At(std::size_t slot) { return slot < kInline ? inline_[slot] : overflow_[slot - kInline]; }

  std::size_t inline_[kInline];
  std::vector<std::size_t> overflow_;
  std::size_t count_ = 0;
  std::size_t read_ = 0;
  std::vector<LongRun>* long_runs_ = nullptr;
  std::size_t long_from_ = 0;
};

// A string or bytes value in an encoding pass that may leave long values out.
inline std::uint8_t* WriteBytes(const void* data, std::size_t size, std::uint8_t* out, LengthCache& lengths) {
  if (!lengths.ListsLongRun(size)) return WriteBytes(data, size, out);
  out = WriteVarint(size, out);
  lengths.AddLongRun(out, data, size);
  return out;
}

// The decoding position over one whole frame payload. Every read is bounded by `end`; nested
// messages only remember where they must stop and check it afterwards.
class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : ptr_(begin), end_(end) {}

  const std::uint8_t* position() const { return ptr_; }
  const std::uint8_t* end() const { return end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - ptr_); }

  // Records the failure; always returns false so callers can `return r.Fail(...)`.
  bool Fail(std::string description) {
    error_.emplace(std::move(description));
    return false;
  }
  // Adds the (message, field) pair of the field that failed; returns false.
  bool Push(std::string_view message, std::string_view field) {
    error_->Push(message, field);
    return false;
  }
  DecodeError TakeError() { return std::move(*error_); }

  bool ReadVarint(std::uint64_t& value) {
    if (ptr_ < end_ && *ptr_ < 0x80) {
      value = *ptr_++;
      return true;
    }
    return ReadVarintSlow(value);
  }

  // A field key; failures here name no field.
  bool ReadKey(std::uint32_t& field, WireType& type);

  bool ExpectWireType(WireType actual, WireType expected) {
    return actual == expected || FailWireType(actual, expected);
  }

  // A length prefix that fits in the bytes that remain.
  bool ReadLength(std::size_t& length) {
    std::uint64_t value;
    if (!ReadVarint(value)) return false;
    if (value > remaining()) return Fail("buffer underflow");
    length = static_cast<std::size_t>(value);
    return true;
  }

  void Advance(std::size_t count) { ptr_ += count; }

  // Skips a field that the message's table does not hold.
  bool SkipField(std::uint32_t field, WireType type, int budget);

  // After a nested message: the reader must stand exactly where the length said it ends.
  bool EndNested(const std::uint8_t* stop) { return ptr_ == stop || Fail("delimited length exceeded"); }

 private:
  bool ReadVarintSlow(std::uint64_t& value);
  bool FailWireType(WireType actual, WireType expected);

  const std::uint8_t* ptr_;
  const std::uint8_t* end_;
  std::optional<DecodeError> error_;
};

// Field merge rules. Each checks the wire type first; the caller pushes its (message, field) pair
// when one fails.

inline bool MergeVarint(Reader& r, WireType type, std::uint64_t& value) {
  return r.ExpectWireType(type, WireType::kVarint) && r.ReadVarint(value);
}

inline bool Merge(Reader& r, WireType type, std::uint64_t& member) { return MergeVarint(r, type, member); }

inline bool Merge(Reader& r, WireType type, std::int64_t& member) {
  std::uint64_t v;
  if (!MergeVarint(r, type, v)) return false;
  member = static_cast<std::int64_t>(v);
  return true;
}

// 32-bit members keep the low 32 bits of the varint.
inline bool Merge(Reader& r, WireType type, std::uint32_t& member) {
  std::uint64_t v;
  if (!MergeVarint(r, type, v)) return false;
  member = static_cast<std::uint32_t>(v);
  return true;
}

inline bool Merge(Reader& r, WireType type, std::int32_t& member) {
  std::uint64_t v;
  if (!MergeVarint(r, type, v)) return false;
  member = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

inline bool Merge(Reader& r, WireType type, bool& member) {
  std::uint64_t v;
  if (!MergeVarint(r, type, v)) return false;
  member = v != 0;
  return true;
}

// A string is emptied, filled and checked; invalid UTF-8 leaves it empty.
inline bool Merge(Reader& r, WireType type, std::string& member) {
  member.clear();
  std::size_t length;
  if (!r.ExpectWireType(type, WireType::kLengthDelimited) || !r.ReadLength(length)) return false;
  const std::uint8_t* data = r.position();
  if (!IsValidUtf8(data, length)) return r.Fail("invalid string value: data is not UTF-8 encoded");
  member.assign(reinterpret_cast<const char*>(data), length);
  r.Advance(length);
  return true;
}

inline bool Merge(Reader& r, WireType type, Bytes& member) {
  std::size_t length;
  if (!r.ExpectWireType(type, WireType::kLengthDelimited) || !r.ReadLength(length)) return false;
  member.assign(r.position(), r.position() + length);
  r.Advance(length);
  return true;
}

// One map entry record: field 1 the key, field 2 the value, both strings, absent ones empty; the
// entry replaces an earlier one of the same key.
bool MergeStringMapEntry(Reader& r, WireType type, std::unordered_map<std::string, std::string>& map,
                         int budget);

// Encoded length and encoding of one map entry as field `key`.
std::size_t StringMapEntryLength(const std::string& key, const std::string& value);
std::uint8_t* WriteStringMapEntry(std::uint64_t field_key, const std::string& key, const std::string& value,
                                  std::uint8_t* out);

}  // namespace wire

// google.protobuf.Empty takes part in the generated operations like any message.
inline std::size_t EncodedLength(const Empty&, wire::LengthCache&) { return 0; }
inline std::size_t EncodedLength(const Empty&) { return 0; }
inline std::uint8_t* EncodeRaw(const Empty&, std::uint8_t* out, wire::LengthCache&) { return out; }
inline std::uint8_t* EncodeRaw(const Empty&, std::uint8_t* out) { return out; }
bool MergeFrom(wire::Reader& r, Empty& message, const std::uint8_t* stop, int budget);

namespace wire {

// A nested message: checks the wire type and the budget, then merges the announced length into
// `member` one level deeper.
template <class M>
bool MergeMessage(Reader& r, WireType type, M& member, int budget) {
  if (!r.ExpectWireType(type, WireType::kLengthDelimited)) return false;
  if (budget == 0) return r.Fail("recursion limit reached");
  std::size_t length;
  if (!r.ReadLength(length)) return false;
  const std::uint8_t* stop = r.position() + length;
  return MergeFrom(r, member, stop, budget - 1) && r.EndNested(stop);
}

}  // namespace wire
}  // namespace ombrix::protocol
