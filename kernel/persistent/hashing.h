#pragma once
// Default hash and text of keys and values in the persistent containers: types with a `hashCode()` /
// `toString()` member, the record rules of kernel/base/record.h for records, numbers, texts and types
// that provide QuillHash / QuillText, and std::hash (identity for pointers) for everything else.

#include "kernel/base/record.h"
#include "kernel/fastutil/value_support.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace quill::util::hashing {

using fastutil::HasHashCode;
using fastutil::HasToString;

template <class T>
concept RecordHashable = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_convertible_v<const T&, std::string_view> ||
                         records::Record<T> || records::detail::HasQuillHash<T>;
template <class T>
concept RecordPrintable = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_convertible_v<const T&, std::string_view> ||
                          records::Record<T> || records::detail::HasQuillText<T>;
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
int32_t HashOf(const T& v) {
  if constexpr (HasHashCode<T>) {
    return static_cast<int32_t>(v.hashCode());
  } else if constexpr (RecordHashable<T>) {
    return records::ValueHash(v);
  } else {
    return static_cast<int32_t>(static_cast<uint32_t>(std::hash<T>{}(v)));
  }
}

template <class T>
void AppendText(std::string& out, const T& v) {
  if constexpr (HasToString<T>) {
    out += v.toString();
  } else if constexpr (RecordPrintable<T>) {
    out += records::ValueText(v);
  } else if constexpr (Streamable<T>) {
    std::ostringstream s;
    s << v;
    out += s.str();
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

// open + the texts of the elements (each written by appendOne) separated by ", " + close.
template <class Range, class AppendOne>
std::string JoinedText(const Range& elements, char open, char close, AppendOne&& appendOne) {
  std::string out(1, open);
  bool first = true;
  for (const auto& e : elements) {
    if (!first) out += ", ";
    first = false;
    appendOne(out, e);
  }
  out += close;
  return out;
}

template <class T>
struct DefaultHash {
  int32_t operator()(const T& v) const { return HashOf(v); }
};

// Spreads a 32-bit hash over all its bits (a bijection, so equal hashes stay equal and others stay apart).
inline uint32_t Spread(int32_t hash) {
  auto h = static_cast<uint32_t>(hash);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace quill::util::hashing
