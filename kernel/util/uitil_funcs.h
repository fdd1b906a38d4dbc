#pragma once
// causeOfType: the first failure of a kind along a cause chain; update: one key of a persistent map
// replaced by a function of its old value.

#include "kernel/base/errors.h"
#include "kernel/persistent/persistent_hash_map.h"

#include <exception>

namespace quill::util::UitilFuncs {

// The failure itself when it is a T, else the nearest cause that is; nullptr when none is.
template <class T>
const T* causeOfType(const std::exception_ptr& failure) {
  return FindCause<T>(failure);
}

// `map` with key mapped to f(old value or nullptr); f is called exactly once and map is not changed.
template <class K, class V, class H, class E, class F>
PersistentHashMap<K, V, H, E> update(const PersistentHashMap<K, V, H, E>& map, const K& key, F&& f) {
  return map.put(key, f(map.get(key)));
}

}  // namespace quill::util::UitilFuncs
