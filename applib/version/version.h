#pragma once
// Version numbers "major.minor[.patch][<sep>suffix]" as the launcher and the error reports use them.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::tool::version {

struct Version {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  std::optional<std::string> suffix;  // upper case; never empty when read from text

  // No value for any text the grammar does not accept; never fails.
  static std::optional<Version> parseOrNull(std::string_view text);

  // "1.2.0", "1.2.3-RC 1"
  std::string asString() const;

  // Numbers first; a version with a suffix comes before the same numbers without one; two suffixes
  // compare equal whatever they say (unlike ==).
  int compareTo(const Version& other) const;

  bool operator==(const Version&) const = default;
  int32_t hashCode() const;
};

inline std::string toString(const Version& version) { return version.asString(); }

}  // namespace app::tool::version
