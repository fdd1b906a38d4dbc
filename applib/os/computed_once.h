#pragma once
// A value computed on first use under a lock; a computation that fails keeps nothing, so the next use
// tries again.

#include <mutex>
#include <optional>

namespace app::os {

template <class T>
class ComputedOnce {
 public:
  template <class Compute>
  const T& get(Compute&& compute) {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(compute());
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace app::os
