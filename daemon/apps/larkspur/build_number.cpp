#include "daemon/apps/larkspur/build_number.h"

#include "kernel/base/errors.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace app::daemon::applications::larkspur {
namespace {

std::optional<int32_t> wholeNumber(std::string_view part) {
  std::string_view digits = part;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = part.front() == '+' ? digits : part;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<int32_t> BuildNumber::components() const {
  std::vector<int32_t> out;
  std::string_view rest = text_;
  while (true) {
    const auto dot = rest.find('.');
    if (auto value = wholeNumber(rest.substr(0, dot))) out.push_back(*value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

int BuildNumber::comparePrefix(const BuildNumber& other) const {
  const auto mine = components();
  const auto theirs = other.components();
  const auto common = std::min(mine.size(), theirs.size());
  for (size_t i = 0; i < common; ++i) {
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  }
  return 0;
}

const BuildNumber& BuildNumber::requireComparable(const std::string& label) const {
  if (components().empty()) {
    throw quill::util::IllegalArgumentException(label + " is not a valid build number: '" + text_ + "'");
  }
  return *this;
}

}  // namespace app::daemon::applications::larkspur
