#include "applib/text/charset.h"

#include <algorithm>
#include <cctype>

namespace app::text {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::optional<std::string> knownCharset(std::string name) {
  name = upper(std::move(name));
  if (name == "UTF-8" || name == "UTF8") return std::string("UTF-8");
  if (name == "ISO-8859-1" || name == "LATIN1" || name == "ISO8859-1" || name == "ISO_8859-1") return std::string("ISO-8859-1");
  if (name == "US-ASCII" || name == "ASCII") return std::string("US-ASCII");
  return std::nullopt;
}

std::optional<std::string> charsetOf(std::string_view contentType) {
  auto semicolon = contentType.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = contentType.substr(semicolon + 1);
    const auto next = rest.find(';');
    const std::string_view parameter = rest.substr(0, next);
    if (const auto eq = parameter.find('='); eq != std::string_view::npos && upper(std::string(trim(parameter.substr(0, eq)))) == "CHARSET") {
      std::string_view value = trim(parameter.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return knownCharset(std::string(value));
    }
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

std::string decodeCharset(std::string_view bytes, const std::optional<std::string>& charset) {
  if (charset == "ISO-8859-1") {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return out;
  }
  if (charset == "US-ASCII") {
    std::string out(bytes);
    for (auto& c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
  }
  return std::string(bytes);  // UTF-8; invalid sequences fail in the parser that reads the text
}

}  // namespace app::text
