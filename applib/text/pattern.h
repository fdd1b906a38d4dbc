#pragma once
// A compiled PCRE2 pattern (UTF-8, with look-around) for the daemon's fixed patterns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::text {

struct PatternMatch {
  size_t begin = 0;
  size_t end = 0;
  // Capture groups 1..n; an unset group has no value.
  std::vector<std::optional<std::string>> groups;
};

class Pattern {
 public:
  // Fails with IllegalArgumentException on a pattern that does not compile.
  explicit Pattern(std::string source);

  const std::string& source() const { return source_; }
  // The first match at or after `from`.
  std::optional<PatternMatch> search(std::string_view subject, size_t from = 0) const;
  // A match that covers the whole subject, from its first to its last character.
  std::optional<PatternMatch> matchEntire(std::string_view subject) const;
  // Every non-overlapping match replaced by what `replacement` gives for its matched text.
  std::string replaceAll(std::string_view subject, const std::function<std::string(std::string_view)>& replacement) const;

 private:
  struct Code;
  std::optional<PatternMatch> run(std::string_view subject, size_t from, uint32_t options) const;
  std::string source_;
  std::shared_ptr<const Code> code_;
};

}  // namespace app::text
