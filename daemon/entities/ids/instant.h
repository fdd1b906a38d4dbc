#pragma once
// A UTC time point with nanosecond precision. Its text is ISO-8601 in UTC with the designator Z, the
// fraction written in groups of three digits only as far as needed ("2024-05-01T10:00:00Z",
// "2024-05-01T10:00:00.120Z", "...:00.000000001Z").

#include "kernel/tendrildb/attributes.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace app::ids {

struct Instant {
  int64_t epochSecond = 0;
  int32_t nanos = 0;  // 0 to 999,999,999

  static Instant ofEpochMilli(int64_t millis);
  static Instant now();
  // Fails with IllegalArgumentException for text outside the form above ("+00:00" also serves for Z).
  static Instant parse(std::string_view text);
  std::string text() const;

  auto operator<=>(const Instant&) const = default;
};

// An instant as a database value.
class InstantValue final : public tendrildb::ValueObject {
 public:
  explicit InstantValue(Instant instant) : instant(instant) {}
  static std::shared_ptr<const InstantValue> of(Instant instant) { return std::make_shared<InstantValue>(instant); }
  const Instant instant;
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override;
  std::string Text() const override { return instant.text(); }
};
using InstantPtr = std::shared_ptr<const InstantValue>;

// The ISO text as a JSON string.
std::shared_ptr<const tendrildb::Serializer<InstantPtr>> InstantSerializer();

}  // namespace app::ids
