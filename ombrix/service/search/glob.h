#pragma once
// Glob patterns of the content search: `*` and `?` never match "/", `**` as a whole path component
// stands for any number of components, `[...]` classes with ranges (negated by `!` or `^`),
// `{a,b}` alternatives (not nested), and a backslash escaping the next character. A pattern is
// parsed here and run as an anchored RE2 expression, so a match takes linear time.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace ombrix::service::search {

class GlobSet {
 public:
  // The set of `patterns`, or the first one's parse failure: "error parsing glob '<p>': <reason>".
  struct Failure {
    std::string pattern;
    std::string message;
  };
  static std::variant<GlobSet, Failure> Compile(const std::vector<std::string>& patterns, bool case_insensitive);

  // Whether any pattern matches the whole of `path`.
  bool Matches(std::string_view path) const;

 private:
  std::vector<std::shared_ptr<const re2::RE2>> expressions_;
};

// The anchored regular expression of one glob, or the parse failure's reason.
struct GlobError {
  std::string reason;
};
std::variant<std::string, GlobError> GlobToRegex(std::string_view glob);

}  // namespace ombrix::service::search
