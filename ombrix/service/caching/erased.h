#pragma once
// Messages of any method in one container: an immutable shared value that tells its concrete type,
// and the clock the caching layer reads (replaceable in tests).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace ombrix::service::caching {

class ErasedMessage {
 public:
  ErasedMessage() = default;
  template <class T>
  static ErasedMessage Of(T message) {
    ErasedMessage erased;
    erased.value_ = std::make_shared<const T>(std::move(message));
    erased.type_ = typeid(T);
    return erased;
  }
  template <class T>
  bool Holds() const {
    return Holds(typeid(T));
  }
  bool Holds(const std::type_info& type) const { return value_ && type_ == std::type_index(type); }
  // The T, moved out when this is its only holder; none when this holds another type.
  template <class T>
  std::optional<T> Take() && {
    if (!Holds<T>()) return std::nullopt;
    auto* value = const_cast<T*>(static_cast<const T*>(value_.get()));
    std::optional<T> out;
    if (value_.use_count() == 1) {
      out.emplace(std::move(*value));
    } else {
      out.emplace(*value);
    }
    value_.reset();
    return out;
  }
  // The value when it is a T, else none.
  template <class T>
  const T* Get() const {
    return Holds<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  std::shared_ptr<const void> value_;
  std::type_index type_ = typeid(void);
};

using Clock = std::chrono::steady_clock;

// The monotonic time source of the cache and the stream tracker.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() const = 0;
  static std::shared_ptr<const TimeSource> System();
};

}  // namespace ombrix::service::caching
