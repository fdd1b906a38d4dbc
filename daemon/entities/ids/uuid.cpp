/*
 * Converts UUIDs between text and two 64-bit halves, and makes version 7 ids. Parsing and
 * formatting both run from the highest digit to the lowest. New ids share one process-wide
 * generator, whose lock covers the last millisecond and the counter that together keep the order.
 */
#include "daemon/entities/ids/uuid.h"

#include "daemon/entities/ids/platform/secure_random.h"
#include "kernel/base/errors.h"

#include <chrono>

namespace app::ids {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::parse(std::string_view text) {
  // Length alone picks the form: 36 characters need dashes at their four places, while in 32 a
  // dash fails as a non-digit.
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) throw quill::util::IllegalArgumentException("Invalid UUID string: " + std::string(text));
  uint64_t halves[2] = {0, 0};
  int digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (dashed && isDashPosition(i)) {
      if (text[i] != '-') throw quill::util::IllegalArgumentException("Invalid UUID string: " + std::string(text));
      continue;
    }
    const int d = hexDigit(text[i]);
    if (d < 0) throw quill::util::IllegalArgumentException("Invalid UUID string: " + std::string(text));
    uint64_t& half = halves[digits / 16];
    half = (half << 4) | static_cast<uint64_t>(d);
    ++digits;
  }
  return Uuid(halves[0], halves[1]);
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    const uint64_t half = i < 16 ? msb_ : lsb_;
    out += kHex[(half >> (60 - 4 * (i % 16))) & 0xF];
  }
  return out;
}

Uuid Uuid::newV7() {
  static UuidV7Generator generator;
  return generator.next();
}

UuidV7Generator::UuidV7Generator(Clock clock, Random random) : clock_(std::move(clock)), random_(std::move(random)) {}

int64_t UuidV7Generator::systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The system's generator, as OpenSSL's is seeded from it: RAND_bytes would make OpenSSL load its
// configuration and providers (2 MiB resident) in a daemon that may never need them otherwise.
uint64_t UuidV7Generator::secureRandom() { return platform::systemRandomBits(); }

Uuid UuidV7Generator::next() {
  constexpr uint32_t kCounterMax = 0xFFF;
  // Read before the lock, so a waiting thread may bring an older time than lastMillis_; it then
  // takes the counter branch.
  const int64_t now = clock_();
  std::lock_guard lock(mutex_);
  // Starting at 0x7FF or below leaves room for at least 2048 increments before the counter
  // overflows.
  const auto freshCounter = [this] { return static_cast<uint32_t>(random_() & 0x7FF); };  // top bit clear
  if (now > lastMillis_) {
    lastMillis_ = now;
    counter_ = freshCounter();
  } else if (++counter_ > kCounterMax) {
    // Past 0xFFF the stored time moves on by one millisecond instead of waiting, and calls go on
    // counting from there until the clock passes it.
    ++lastMillis_;
    counter_ = freshCounter();
  }
  const uint64_t millis = static_cast<uint64_t>(lastMillis_) & 0xFFFFFFFFFFFFull;
  // With millis 1 and counter 5 this gives 0x17005.
  const uint64_t msb = (millis << 16) | (uint64_t{7} << 12) | counter_;
  const uint64_t lsb = (uint64_t{2} << 62) | (random_() & 0x3FFFFFFFFFFFFFFFull);
  return Uuid(msb, lsb);
}

}  // namespace app::ids
