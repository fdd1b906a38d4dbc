#include "applib/uri/query.h"

#include <algorithm>

namespace app::daemon::uri::handler::shared {

namespace {

constexpr size_t kMaxPieces = 1000;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string decodeUrlPart(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) {
        throw UrlDecodeException("Incomplete trailing HEX escape: " + std::string(text.substr(i)) + ", in " + std::string(text) +
                                 " at " + std::to_string(i));
      }
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) {
        throw UrlDecodeException("Wrong HEX escape: %" + std::string(text.substr(i + 1, 2)) + ", in " + std::string(text) +
                                 ", at " + std::to_string(i));
      }
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return out;
}

QueryParameters QueryParameters::parse(std::string_view rawQuery) {
  QueryParameters out;
  if (rawQuery.empty()) return out;
  size_t start = 0;
  for (size_t piece = 0; piece < kMaxPieces; ++piece) {
    const size_t amp = rawQuery.find('&', start);
    const std::string_view text = rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = text.find('=');
    const std::string_view name = trim(text.substr(0, eq));
    if (!name.empty()) {
      std::optional<std::string> value;
      if (eq != std::string_view::npos) value = decodeUrlPart(trim(text.substr(eq + 1)), true);
      out.add(decodeUrlPart(name, false), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void QueryParameters::add(std::string name, std::optional<std::string> value) {
  for (auto& [known, values] : entries_) {
    if (sameIgnoringCase(known, name)) {
      if (value) values.push_back(std::move(*value));
      return;
    }
  }
  std::vector<std::string> values;
  if (value) values.push_back(std::move(*value));
  entries_.emplace_back(std::move(name), std::move(values));
}

std::optional<std::string> QueryParameters::get(std::string_view name) const {
  for (const auto& [known, values] : entries_) {
    if (sameIgnoringCase(known, name)) {
      if (values.empty()) return std::nullopt;
      return values.front();
    }
  }
  return std::nullopt;
}

std::string QueryParameters::text() const {
  std::string out = "Parameters [";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries_[i].first + "=[";
    for (size_t j = 0; j < entries_[i].second.size(); ++j) {
      if (j > 0) out += ", ";
      out += entries_[i].second[j];
    }
    out += "]";
  }
  return out + "]";
}

QueryMap UriParsingFuncs::getQueryParameters(const Uri& uri) {
  return QueryParameters::parse(uri.rawQuery().value_or("")).entries();
}

const std::vector<std::string>* UriParsingFuncs::find(const QueryMap& map, std::string_view name) {
  for (const auto& [known, values] : map) {
    if (known == name) return &values;
  }
  return nullptr;
}

std::string DebugInfoFuncs::debugInfo(const Uri& uri) {
  std::optional<std::string> host = uri.host();
  if (host && host->size() > 1 && host->front() == '[') host = host->substr(1, host->size() - 2);
  return Uri::fromComponents(uri.scheme(), std::nullopt, host, uri.port(), uri.path(), std::nullopt, std::nullopt).text();
}

}  // namespace app::daemon::uri::handler::shared
