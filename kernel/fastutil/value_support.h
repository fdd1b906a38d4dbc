#pragma once
// How the containers compare, hash and print the values they hold.
//  - Pointer-like values (raw pointers, shared_ptr, unique_ptr) stand for the object they point to:
//    they compare and hash by that object, and an empty pointer hashes to 0 and prints "null".
//  - A type with a `hashCode()` member hashes by it; a type with `toString()` prints by it.
//  - Anything else goes through the record rules of kernel/base/record.h.

#include "kernel/base/record.h"

#include <memory>
#include <string>
#include <type_traits>

namespace quill::fastutil {

template <class T>
struct IsPointerLike : std::is_pointer<T> {};
template <class T>
struct IsPointerLike<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsPointerLike<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
concept HasHashCode = requires(const T& v) {
  { v.hashCode() } -> std::convertible_to<int32_t>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { v.toString() } -> std::convertible_to<std::string>;
};

template <class V>
bool ValueEquals(const V& a, const V& b) {
  if constexpr (IsPointerLike<V>::value) {
    if (!a || !b) return !a && !b;
    if (static_cast<const void*>(&*a) == static_cast<const void*>(&*b)) return true;
    return ValueEquals(*a, *b);
  } else {
    return a == b;
  }
}

template <class V>
int32_t ValueHashOf(const V& v) {
  if constexpr (IsPointerLike<V>::value) {
    return v ? ValueHashOf(*v) : 0;
  } else if constexpr (HasHashCode<V>) {
    return static_cast<int32_t>(v.hashCode());
  } else {
    return records::ValueHash(v);
  }
}

template <class V>
void AppendValueText(std::string& out, const V& v) {
  if constexpr (IsPointerLike<V>::value) {
    if (v) {
      AppendValueText(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (HasToString<V>) {
    out += v.toString();
  } else {
    out += records::ValueText(v);
  }
}

// The object a pointer-like value points to, for the "value is this very container" rule of hashCode.
template <class V>
const void* PointeeAddress(const V& v) {
  if constexpr (IsPointerLike<V>::value) {
    return v ? static_cast<const void*>(&*v) : nullptr;
  } else {
    return nullptr;
  }
}

}  // namespace quill::fastutil
