/*
 * Reads, prints, orders and hashes dotted version numbers with an optional suffix. Parsing trims
 * the text, cuts off the suffix at the first blank or hyphen, then splits the rest at its dots and
 * reads each part as a number; one rejected step makes the whole result empty. Printing puts a
 * hyphen before the suffix whatever separator was read, so "1.2 rc" comes back as "1.2.0-RC".
 */
#include "applib/version/version.h"

#include <charconv>
#include <limits>
#include <vector>

#include "kernel/base/record.h"

namespace app::tool::version {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits with an optional single "+"; leading zeros allowed, no overflow.
std::optional<int32_t> parseComponent(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow itself: 2147483648 is refused,
    // while extra leading zeros do no harm.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::optional<Version> Version::parseOrNull(std::string_view text) {
  text = trim(text);
  std::string_view numbers = text;
  std::optional<std::string> suffix;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isSpace(text[i]) || text[i] == '-') {
      numbers = text.substr(0, i);
      const auto rest = text.substr(i + 1);
      // The text is already trimmed, so only a closing hyphen, as in "1.2-", leads here.
      if (rest.empty()) return std::nullopt;
      // The rest is taken whole, later blanks and hyphens included: "1.2 - rc" has the suffix "-
      // RC".
      suffix = upper(rest);
      break;
    }
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const auto dot = numbers.find('.', start);
    // Two dots in a row give an empty part, which parseComponent then refuses.
    parts.push_back(numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  int32_t values[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto value = parseComponent(parts[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return Version{values[0], values[1], values[2], std::move(suffix)};
}

std::string Version::asString() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (suffix) text += "-" + *suffix;
  return text;
}

int Version::compareTo(const Version& other) const {
  for (auto [mine, theirs] : {std::pair{major, other.major}, {minor, other.minor}, {patch, other.patch}}) {
    if (mine != theirs) return mine < theirs ? -1 : 1;
  }
  if (suffix.has_value() == other.suffix.has_value()) return 0;
  return suffix ? -1 : 1;
}

int32_t Version::hashCode() const {
  // Unsigned arithmetic may wrap without undefined behaviour. The suffix text takes part, as in
  // ==, so versions that compareTo calls equal can have different hashes.
  uint32_t h = static_cast<uint32_t>(major);
  h = 31 * h + static_cast<uint32_t>(minor);
  h = 31 * h + static_cast<uint32_t>(patch);
  h = 31 * h + static_cast<uint32_t>(suffix ? quill::records::TextHash(*suffix) : 0);
  return static_cast<int32_t>(h);
}

}  // namespace app::tool::version
