#pragma once
// A dotted IDE build number such as 12.3456.78, wrapped unchecked. Only its whole decimal parts count;
// builds compare over the common prefix of those parts.

#include <cstdint>
#include <string>
#include <vector>

namespace app::daemon::applications::larkspur {

class BuildNumber {
 public:
  explicit BuildNumber(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

  // The dot-separated parts that read as an optionally signed decimal within 32 bits, in order; every
  // other part (empty, a word, "*", "1a", out of range) is dropped.
  std::vector<int32_t> components() const;
  // Negative, zero or positive by the first differing part within the shorter list; 0 when none differs
  // (so a build without parts equals every build).
  int comparePrefix(const BuildNumber& other) const;
  // This build when it has parts; else IllegalArgumentException
  // "<label> is not a valid build number: '<text>'".
  const BuildNumber& requireComparable(const std::string& label) const;

  bool operator==(const BuildNumber&) const = default;

 private:
  std::string text_;
};

}  // namespace app::daemon::applications::larkspur
