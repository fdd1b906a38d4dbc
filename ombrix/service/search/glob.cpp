#include "ombrix/service/search/glob.h"

#include <re2/re2.h>

#include "ombrix/logging/text_forms.h"

namespace ombrix::service::search {

namespace {

// Patterns and paths are matched as bytes (Latin-1 to RE2), so names that are not UTF-8 match too.
void Literal(std::string& out, char c) { out += RE2::QuoteMeta(std::string_view(&c, 1)); }

// A bracket class starting after its "[" at `at`; moves `at` past its "]".
std::variant<std::string, GlobError> ClassAt(std::string_view glob, std::size_t& at) {
  std::string out = "[";
  bool negated = at < glob.size() && (glob[at] == '!' || glob[at] == '^');
  if (negated) {
    out += "^/";
    ++at;
  }
  bool first = true;
  while (at < glob.size() && (glob[at] != ']' || first)) {
    char low = glob[at];
    first = false;
    if (at + 2 < glob.size() && glob[at + 1] == '-' && glob[at + 2] != ']') {
      char high = glob[at + 2];
      if (static_cast<unsigned char>(low) > static_cast<unsigned char>(high))
        return GlobError{std::string("invalid range; '") + low + "' > '" + high + "'"};
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "\\x{%x}-\\x{%x}", static_cast<unsigned char>(low), static_cast<unsigned char>(high));
      out += buffer;
      at += 3;
      continue;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned char>(low));
    out += buffer;
    ++at;
  }
  if (at >= glob.size()) return GlobError{std::string("unclosed character class; missing ']'")};
  ++at;  // the "]"
  return out + "]";
}

}  // namespace

std::variant<std::string, GlobError> GlobToRegex(std::string_view glob) {
  std::string out = "(?s)\\A";
  bool in_group = false;
  std::size_t at = 0;
  while (at < glob.size()) {
    char c = glob[at];
    if (c == '*' && at + 1 < glob.size() && glob[at + 1] == '*') {
      bool starts_component = at == 0 || glob[at - 1] == '/';
      bool ends_component = at + 2 == glob.size() || glob[at + 2] == '/';
      if (!starts_component || !ends_component || in_group) return GlobError{std::string("invalid use of **; must be one path component")};
      if (at + 2 == glob.size()) {
        out += ".*";  // "**" at the end: everything below
        at += 2;
      } else {
        out += "(?:.*/)?";  // "**/": any number of whole components
        at += 3;
      }
      continue;
    }
    switch (c) {
      case '*': out += "[^/]*"; break;
      case '?': out += "[^/]"; break;
      case '[': {
        ++at;
        auto part = ClassAt(glob, at);
        if (auto* error = std::get_if<GlobError>(&part)) return *error;
        out += std::get<0>(part);
        continue;
      }
      case '{':
        if (in_group) return GlobError{std::string("nested alternate groups are not allowed")};
        in_group = true;
        out += "(?:";
        break;
      case '}':
        if (!in_group) return GlobError{std::string("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)")};
        in_group = false;
        out += ")";
        break;
      case ',':
        if (in_group) {
          out += "|";
        } else {
          Literal(out, c);
        }
        break;
      case '\\':
        if (at + 1 == glob.size()) return GlobError{std::string("dangling '\\'")};
        Literal(out, glob[++at]);
        break;
      default: Literal(out, c);
    }
    ++at;
  }
  if (in_group) return GlobError{std::string("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)")};
  return out + "\\z";
}

std::variant<GlobSet, GlobSet::Failure> GlobSet::Compile(const std::vector<std::string>& patterns, bool case_insensitive) {
  GlobSet set;
  for (const auto& pattern : patterns) {
    auto regex = GlobToRegex(pattern);
    if (regex.index() == 1)
      return Failure{pattern, "error parsing glob '" + pattern + "': " + std::get<GlobError>(regex).reason};
    RE2::Options options;
    options.set_case_sensitive(!case_insensitive);
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1);
    auto expression = std::make_shared<const RE2>(std::get<0>(regex), options);
    if (!expression->ok()) return Failure{pattern, expression->error()};
    set.expressions_.push_back(std::move(expression));
  }
  return set;
}

bool GlobSet::Matches(std::string_view path) const {
  for (const auto& expression : expressions_)
    if (RE2::FullMatch(path, *expression)) return true;
  return false;
}

}  // namespace ombrix::service::search
