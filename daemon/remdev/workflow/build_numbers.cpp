#include "daemon/remdev/workflow/build_numbers.h"

#include <charconv>
#include <limits>

namespace app::daemon::products::larkspur::remDev::deploy {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::vector<int32_t> BuildNumberUtils::buildNumberParts(std::string_view buildNumber) {
  std::vector<int32_t> parts;
  size_t i = 0;
  while (i < buildNumber.size()) {
    if (!isDigit(buildNumber[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < buildNumber.size() && isDigit(buildNumber[i])) ++i;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(buildNumber.data() + start, buildNumber.data() + i, value);
    // A run above the 32-bit range does not count as a part; the parts behind it move up.
    if (error == std::errc() && end == buildNumber.data() + i) parts.push_back(value);
  }
  return parts;
}

int BuildNumberUtils::compare(std::string_view first, std::string_view second) {
  const auto a = buildNumberParts(first);
  const auto b = buildNumberParts(second);
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = i < a.size() ? a[i] : 0;
    const int32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int32_t BuildNumberUtils::majorBuild(std::string_view buildNumber) {
  const auto parts = buildNumberParts(buildNumber);
  return parts.empty() ? 0 : parts.front();
}

bool BuildNumberUtils::sameMajorBuild(std::string_view first, std::string_view second) {
  return majorBuild(first) == majorBuild(second);
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
