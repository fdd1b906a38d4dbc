#pragma once
// Free functions over the primitive maps, sets and lists.

#include "kernel/fastutil/array_list.h"
#include "kernel/fastutil/open_hash_map.h"
#include "kernel/fastutil/open_hash_set.h"

#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill::fastutil {

namespace IntSetExtensionsFuncs {

// Whether `set` holds every element of `other` (checked in other's iteration order).
inline bool containsAll(const IntSet& set, const IntSet& other) {
  for (int32_t e : other) {
    if (!set.contains(e)) return false;
  }
  return true;
}

template <class F>
auto map(const IntSet& set, F&& transform) {
  std::vector<std::invoke_result_t<F&, int32_t>> out;
  for (int32_t e : set) out.push_back(transform(e));
  return out;
}

// transform gives std::optional<R>; the absent results are left out.
template <class F>
auto mapNotNull(const IntSet& set, F&& transform) {
  std::vector<typename std::invoke_result_t<F&, int32_t>::value_type> out;
  for (int32_t e : set) {
    if (auto r = transform(e)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace IntSetExtensionsFuncs

namespace LongSetExtensionsFuncs {

inline bool containsAll(const LongSet& set, const LongSet& other) {
  for (int64_t e : other) {
    if (!set.contains(e)) return false;
  }
  return true;
}

}  // namespace LongSetExtensionsFuncs

namespace MutableIntMapExtensionsFuncs {

// The value under key; when there is none, defaultValue() is called once and stored.
template <class V, class F>
V& getOrPut(MutableIntMap<V>& map, int32_t key, F&& defaultValue) {
  if (V* v = map.get(key)) return *v;
  map.put(key, defaultValue());
  return *map.get(key);
}

}  // namespace MutableIntMapExtensionsFuncs

namespace IntListExtensionsFuncs {

inline auto indices(const IntList& list) { return std::views::iota(0, list.size()); }

// The first present result of transform (which gives std::optional<R>), stopping there.
template <class F>
auto firstNotNullOfOrNull(const IntList& list, F&& transform) -> std::invoke_result_t<F&, int32_t> {
  for (int32_t i = 0; i < list.size(); ++i) {
    if (auto r = transform(list.get(i))) return r;
  }
  return std::nullopt;
}

}  // namespace IntListExtensionsFuncs

namespace LongListExtensionsFuncs {

inline auto indices(const LongList& list) { return std::views::iota(0, list.size()); }

}  // namespace LongListExtensionsFuncs

}  // namespace quill::fastutil
