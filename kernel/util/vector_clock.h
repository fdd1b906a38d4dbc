#pragma once
// VectorClock: per client identifier, the number of ticks that client has made (absent counts as 0).
// An immutable value: `tick` gives a new clock.

#include "kernel/persistent/persistent_hash_map.h"
#include "kernel/util/uid.h"

#include <cstdint>
#include <string>

namespace quill::util {

class VectorClock {
 public:
  using Clock = PersistentHashMap<UID, int64_t>;

  // The shared empty clock.
  static const VectorClock& EMPTY();

  VectorClock() = default;
  explicit VectorClock(Clock clock) : clock_(std::move(clock)) {}

  VectorClock tick(const UID& clientId) const;

  const Clock& clock() const { return clock_; }
  bool operator==(const VectorClock& other) const { return clock_ == other.clock_; }
  int32_t hashCode() const { return clock_.hashCode(); }
  // "VectorClock(clock={id=n, ...})" in the map's iteration order.
  std::string toString() const { return "VectorClock(clock=" + clock_.toString() + ")"; }

  friend int32_t QuillHash(const VectorClock& c) { return c.hashCode(); }
  friend void QuillText(std::string& out, const VectorClock& c) { out += c.toString(); }

 private:
  Clock clock_;
};

}  // namespace quill::util
