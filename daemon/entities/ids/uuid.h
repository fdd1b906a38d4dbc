#pragma once
// 128-bit UUIDs: the 36-character lower-case text form (reading also takes 32 plain hex digits) and
// version 7 ids drawn from the system clock that increase within one process.

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace app::ids {

class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr Uuid(uint64_t msb, uint64_t lsb) : msb_(msb), lsb_(lsb) {}

  // Fails with IllegalArgumentException for anything but the two text forms.
  static Uuid parse(std::string_view text);
  // A new version 7 id of the process-wide generator.
  static Uuid newV7();

  uint64_t msb() const { return msb_; }
  uint64_t lsb() const { return lsb_; }
  int version() const { return static_cast<int>((msb_ >> 12) & 0xF); }
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string text() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  uint64_t msb_ = 0;
  uint64_t lsb_ = 0;
};

// Version 7 ids (RFC 9562): milliseconds in the first 48 bits, a 12-bit counter, 62 random bits.
// Within one generator the ids increase, also when the clock stands still or goes back.
class UuidV7Generator {
 public:
  using Clock = std::function<int64_t()>;  // Unix time in milliseconds
  using Random = std::function<uint64_t()>;
  explicit UuidV7Generator(Clock clock = systemMillis, Random random = secureRandom);

  Uuid next();

  static int64_t systemMillis();
  // Bits from OpenSSL's generator.
  static uint64_t secureRandom();

 private:
  Clock clock_;
  Random random_;
  std::mutex mutex_;
  int64_t lastMillis_ = -1;
  uint32_t counter_ = 0;
};

}  // namespace app::ids

template <>
struct std::hash<app::ids::Uuid> {
  size_t operator()(const app::ids::Uuid& id) const noexcept { return std::hash<uint64_t>()(id.msb() ^ (id.lsb() * 31)); }
};
