#pragma once
// Rewrites a failure's message before it leaves the machine in an error report: URLs, the machine's
// well-known directories, other paths, IP addresses, e-mail addresses and the user's login name become
// placeholders ("<url>", "<home>", "<path>", "<rpath>", "<ipv4>", "<ipv6>", "<email>", "<user>").

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::logging {

// One rule: every match of the pattern becomes `text`.
class Replacement {
 public:
  // Throws IllegalArgumentException when the pattern does not compile.
  Replacement(std::string text, std::string pattern, bool caseInsensitive = false);
  std::string replaceAllIn(const std::string& message) const;
  const std::string& text() const { return text_; }
  const std::string& pattern() const { return pattern_; }
  // "Replacement(text='<url>', regex=...)"
  std::string toString() const;

 private:
  std::string text_;
  std::string pattern_;
  std::shared_ptr<struct CompiledPattern> compiled_;
};

// Path text to its marker, in insertion order.
using MarkedPaths = std::vector<std::pair<std::string, std::string>>;

struct ReplacementsFuncs {
  // The process's rules, built once from the login name and the machine's paths.
  static const std::vector<Replacement>& processReplacements();
  static std::vector<Replacement> replacements(const std::optional<std::string>& userName, const MarkedPaths& marked);
  static MarkedPaths markedPaths();
  static std::optional<Replacement> markedPath(const std::string& marker, const std::string& path);
  static std::optional<Replacement> userNameReplacement(const std::optional<std::string>& userName);
};

struct SanitizeMessageFuncs {
  static std::string sanitizeMessage(const std::string& message);
  static std::string sanitizeMessage(const std::string& message, const std::vector<Replacement>& replacements);
};

}  // namespace app::daemon::logging
