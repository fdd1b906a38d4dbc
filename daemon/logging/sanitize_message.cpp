#include "daemon/logging/sanitize_message.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <functional>

#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

namespace app::daemon::logging {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::DaemonSocket;

struct CompiledPattern {
  pcre2_code* code = nullptr;
  ~CompiledPattern() { pcre2_code_free(code); }
};

namespace {

// Every ASCII character that is not a letter or digit escaped: the text matches exactly itself.
std::string literalPattern(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80 && !std::isalnum(c)) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

const std::string kPathChar = R"([^\s"'|,;:*?()\[\]{}])";
const std::string kSeparator = R"([\\/])";

}  // namespace

Replacement::Replacement(std::string text, std::string pattern, bool caseInsensitive)
    : text_(std::move(text)), pattern_(std::move(pattern)), compiled_(std::make_shared<CompiledPattern>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (caseInsensitive ? PCRE2_CASELESS : 0);
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options, &error,
                                  &offset, nullptr);
  if (!compiled_->code) {
    std::array<PCRE2_UCHAR, 256> reason{};
    pcre2_get_error_message(error, reason.data(), reason.size());
    throw quill::util::IllegalArgumentException("Bad pattern " + pattern_ + ": " +
                                                reinterpret_cast<const char*>(reason.data()));
  }
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
}

std::string Replacement::replaceAllIn(const std::string& message) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr), pcre2_match_data_free);
  const auto subject = reinterpret_cast<PCRE2_SPTR>(message.data());
  std::string out;
  size_t copied = 0;
  size_t start = 0;
  while (start <= message.size()) {
    const int found = pcre2_match(compiled_->code, subject, message.size(), start, 0, match.get(), nullptr);
    if (found < 0) break;
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
    out.append(message, copied, range[0] - copied);
    out += text_;
    copied = range[1];
    start = range[1] > range[0] ? range[1] : range[1] + 1;  // an empty match moves on by one
  }
  out.append(message, copied, std::string::npos);
  return out;
}

std::string Replacement::toString() const { return "Replacement(text='" + text_ + "', regex=" + pattern_ + ")"; }

std::optional<Replacement> ReplacementsFuncs::markedPath(const std::string& marker, const std::string& path) {
  std::vector<std::string> segments;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) segments.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) segments.push_back(std::move(part));
  const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  if (segments.empty()) return std::nullopt;
  if (segments.size() == 1 && !isSeparator(path.front()) && !isSeparator(path.back())) return std::nullopt;
  std::string body = isSeparator(path.front()) ? kSeparator : "";
  for (size_t i = 0; i < segments.size(); ++i) body += (i ? kSeparator + "+" : "") + literalPattern(segments[i]);
  return Replacement(marker, R"((?<![\w.]))" + body + "(?=" + kSeparator + "|(?!" + kPathChar + "))", true);
}

std::optional<Replacement> ReplacementsFuncs::userNameReplacement(const std::optional<std::string>& userName) {
  if (!userName || userName->size() < 3) return std::nullopt;
  std::string lower = *userName;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::array<std::string_view, 11> kGeneric = {"users",  "user",  "system", "runner", "root",
                                                            "nobody", "guest", "daemon", "build",  "admin",
                                                            "administrator"};
  if (std::find(kGeneric.begin(), kGeneric.end(), lower) != kGeneric.end()) return std::nullopt;
  return Replacement("<user>", R"((?<![\w<]))" + literalPattern(*userName) + R"((?![\w>]))", true);
}

std::vector<Replacement> ReplacementsFuncs::replacements(const std::optional<std::string>& userName,
                                                         const MarkedPaths& marked) {
  std::vector<Replacement> rules;
  rules.emplace_back("<url>", R"([a-zA-Z][a-zA-Z\d+.\-]*://(?!/)(?:[\w\-.~!\$&'()*+,;=:@/?#%\[\]]*[\w\-~\$&*+=%@/#)\]])?)");
  MarkedPaths working = marked;
  working.emplace_back("~/", "<tilde>");
  MarkedPaths byLength = working;
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [path, marker] : byLength) {
    if (auto rule = markedPath(marker, path)) rules.push_back(std::move(*rule));
  }
  std::vector<std::string> markers;
  for (const auto& entry : working) markers.push_back(entry.second);
  for (const char* extra : {"<url>", "<path>", "<rpath>"}) markers.emplace_back(extra);
  std::vector<std::string> unique;
  for (auto& marker : markers) {
    if (std::find(unique.begin(), unique.end(), marker) == unique.end()) unique.push_back(marker);
  }
  std::string m = "(?:";
  std::string afterMarker = "(?:";  // one fixed-length look-behind per marker
  for (size_t i = 0; i < unique.size(); ++i) {
    m += (i ? "|" : "") + literalPattern(unique[i]);
    afterMarker += std::string(i ? "|" : "") + "(?<=" + literalPattern(unique[i]) + kSeparator + ")";
  }
  m += ")";
  afterMarker += ")";
  const std::string n = "(?!" + m + "(?=" + kSeparator + "|(?!" + kPathChar + ")))";
  const std::string s = "(?:(?:(?!" + kSeparator + ")" + kPathChar + ")*(?:(?!" + kSeparator + R"(|\.))" + kPathChar +
                        R"()|\.+))";
  const std::string d = "(?:" + kSeparator + n + s + "?)";
  const std::string e = "(?<!" + kPathChar + ")" + n;
  const std::string f = "(?!" + kSeparator + "*" + m + ")";
  rules.emplace_back("<path>", R"((?<![\w.])[A-Za-z]:)" + d + "+" + f);
  rules.emplace_back("<path>", e + "(?=/)" + d + "+" + f);
  rules.emplace_back("<path>", e + R"((?=\\\\))" + d + "+" + f);
  rules.emplace_back("<rpath>", afterMarker + n + s + d + "*" + f);
  rules.emplace_back("<rpath>", e + s + d + "+" + f);
  rules.emplace_back("<ipv6>", R"((?<![\w:.])(?:[\da-fA-F]{1,4}:)*(?:[\da-fA-F]{1,4})?::(?:[\da-fA-F]{1,4}:)*(?:(?:\d{1,3}\.){3}\d{1,3}|[\da-fA-F]{1,4})?(?![\w:.]))");
  rules.emplace_back("<ipv6>", R"((?<![\w:.])(?:[\da-fA-F]{1,4}:){3,7}[\da-fA-F]{1,4}(?![\w:.]))");
  rules.emplace_back("<ipv4>", R"((?<![\w.])(?:\d{1,3}\.){3}\d{1,3}(?![\w.]))");
  rules.emplace_back("<email>", R"([\w.+%\-]+@[\w\-]+(?:\.[\w\-]+)+)");
  if (auto user = userNameReplacement(userName)) rules.push_back(std::move(*user));
  rules.emplace_back("~", literalPattern("<tilde>"));
  return rules;
}

MarkedPaths ReplacementsFuncs::markedPaths() {
  using Source = std::function<std::optional<std::string>()>;
  const auto path = [](const fs::path& p) { return std::optional<std::string>(quill::util::Utf8OfPath(p)); };
  const std::pair<const char*, Source> candidates[] = {
      {"<home>", [&] { return path(DaemonPaths::userHome()); }},
      {"<tmp>", [&] { return path(fs::temp_directory_path()); }},
      {"<workdir>", [&] { return path(fs::current_path()); }},
      {"<daemon-bundles>", [&] { return path(DaemonPaths::bundlesDirectory()); }},
      {"<daemon-data>", [&] { return path(DaemonPaths::dataDirectory()); }},
      {"<daemon-logs>", [&] { return path(DaemonPaths::logDirectory()); }},
      {"<daemon-cache>", [&] { return path(DaemonPaths::cacheDirectory()); }},
      {"<daemon-socket>", [] { return std::optional<std::string>(DaemonSocket::socketPath()); }},
      {"<socket-base>", [&] { auto p = DaemonSocket::getSocketBaseDirectory(); return p ? path(*p) : std::nullopt; }},
      {"<socket-fallback>", [&] { auto p = DaemonSocket::getSocketFallbackDirectory(); return p ? path(*p) : std::nullopt; }},
  };
  MarkedPaths marked;
  for (const auto& [marker, source] : candidates) {
    std::optional<std::string> text;
    try {
      text = source();
    } catch (...) {
      continue;
    }
    if (!text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    // Windows gives the temporary directory with a trailing separator; a marker stands for the folder
    // itself, so that what follows it keeps its own separator and one folder gets one marker.
    while (text->size() > 1 && (text->back() == '/' || text->back() == '\\') && (*text)[text->size() - 2] != ':') {
      text->pop_back();
    }
    const bool known = std::any_of(marked.begin(), marked.end(), [&](const auto& entry) { return entry.first == *text; });
    if (!known) marked.emplace_back(*text, marker);
  }
  return marked;
}

const std::vector<Replacement>& ReplacementsFuncs::processReplacements() {
  static const std::vector<Replacement> rules = [] {
    std::optional<std::string> user;
    try {
      user = DaemonSocket::userName();
    } catch (const quill::util::IllegalStateException&) {  // no name to hide
    }
    return replacements(user, markedPaths());
  }();
  return rules;
}

std::string SanitizeMessageFuncs::sanitizeMessage(const std::string& message) {
  return sanitizeMessage(message, ReplacementsFuncs::processReplacements());
}

std::string SanitizeMessageFuncs::sanitizeMessage(const std::string& message,
                                                  const std::vector<Replacement>& replacements) {
  std::string text = message;
  for (const auto& rule : replacements) text = rule.replaceAllIn(text);
  return text;
}

}  // namespace app::daemon::logging
