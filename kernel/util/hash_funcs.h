#pragma once
// HashFuncs::hash: the hash of a sequence of values, h := 1, then h := 31 * h + hash(value), wrapping.
// Absent values (std::nullopt, nullptr, empty pointers and optionals) hash to 0.

#include "kernel/persistent/hashing.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace quill::util::HashFuncs {

namespace detail {
template <class T>
int32_t HashOrZero(const T& v) {
  if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return 0;
  } else if constexpr (records::IsOptional<T>::value || records::IsSharedPtr<T>::value || std::is_pointer_v<T>) {
    return v ? HashOrZero(*v) : 0;
  } else {
    return hashing::HashOf(v);
  }
}
}  // namespace detail

template <class... Values>
int32_t hash(const Values&... values) {
  uint32_t h = 1;
  ((h = 31 * h + static_cast<uint32_t>(detail::HashOrZero(values))), ...);
  return static_cast<int32_t>(h);
}

}  // namespace quill::util::HashFuncs
