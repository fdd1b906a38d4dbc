/*
 * Turns a duration into short log text. The sign is set aside first; below one second a single
 * unit with a decimal fraction is chosen, and from one second on the value is split into four
 * units, of which leading and trailing zero ones are dropped.
 */
#include "applib/worker/duration_text.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace app::worker {
namespace {

// "<whole>.<fraction>" with trailing zeros of the fraction dropped.
std::string decimal(int64_t whole, int64_t fraction, int digits) {
  std::string text = std::to_string(whole);
  if (fraction == 0) return text;
  std::string part = std::to_string(fraction);
  // Zeros in front keep the place value: 1 s and 5 ms has the fraction 5000000, padded to
  // 005000000 and cut to "1.005".
  part.insert(0, static_cast<size_t>(digits) - part.size(), '0');
  while (!part.empty() && part.back() == '0') part.pop_back();
  return text + "." + part;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  constexpr int64_t kSecond = 1'000'000'000;
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + decimal(ns / 1'000, ns % 1'000, 3) + "us";
  if (ns < kSecond) return sign + decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";

  const int64_t totalSeconds = ns / kSecond;
  const std::array<std::pair<int64_t, const char*>, 4> parts = {{
      {totalSeconds / 86400, "d"},
      {totalSeconds / 3600 % 24, "h"},
      {totalSeconds / 60 % 60, "m"},
      {totalSeconds % 60, "s"},
  }};
  const int64_t fraction = ns % kSecond;
  // At least one second is left here, so some part is non-zero and the search ends inside the
  // array.
  size_t first = 0;
  while (parts[first].first == 0) ++first;
  // Zero seconds stay when they carry a fraction: a minute and 500 ms gives "1m 0.5s".
  size_t last = parts.size() - 1;
  while (last > first && parts[last].first == 0 && !(last == 3 && fraction != 0)) --last;
  std::string text = sign;
  for (size_t i = first; i <= last; ++i) {
    if (i > first) text += ' ';
    text += i == 3 ? decimal(parts[i].first, fraction, 9) : std::to_string(parts[i].first);
    text += parts[i].second;
  }
  return text;
}

}  // namespace app::worker
