#include "applib/uri/uri.h"

#include <cctype>
#include <charconv>

namespace app::uri {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOther(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isMark(char c) { return std::string_view("-_.!~*'()").find(c) != std::string_view::npos; }
bool isUnreserved(char c) { return isAlnum(c) || isMark(c); }
bool isReserved(char c) { return std::string_view(";/?:@&=+$,[]").find(c) != std::string_view::npos; }
bool isPchar(char c) { return isUnreserved(c) || std::string_view(":@&=+$,").find(c) != std::string_view::npos; }
bool isPathChar(char c) { return isPchar(c) || c == ';' || c == '/'; }
bool isUric(char c) { return isUnreserved(c) || isReserved(c); }
bool isUserInfoChar(char c) { return isUnreserved(c) || std::string_view(";:&=+$,").find(c) != std::string_view::npos; }
bool isRegNameChar(char c) { return isUnreserved(c) || std::string_view("$,;:@&=+").find(c) != std::string_view::npos; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

bool validHostName(std::string_view host) {
  if (host.empty()) return false;
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return isAlpha(label.front());  // the top label starts with a letter
    start = dot + 1;
  }
}

bool validIpv4(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool validIpv6(std::string_view address) {
  if (address.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (address.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  }
  while (i < address.size()) {
    size_t end = i;
    while (end < address.size() && address[end] != ':') ++end;
    const std::string_view group = address.substr(i, end - i);
    if (group.find('.') != std::string_view::npos) {
      if (end != address.size() || !validIpv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHex(c)) return false;
    }
    ++groups;
    if (end == address.size()) break;
    if (end + 1 < address.size() && address[end + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i = end + 2;
      if (i == address.size()) break;
    } else {
      i = end + 1;
      if (i == address.size()) return false;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Every character that `allowed` refuses (and every "%"), above US-ASCII excepted, as %XX.
template <class Allowed>
std::string quote(std::string_view text, Allowed allowed) {
  std::string out;
  for (char c : text) {
    if (c != '%' && (isOther(c) || allowed(c))) {
      out += c;
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

class UriParser {
 public:
  explicit UriParser(std::string_view text) : input_(text) {}

  Uri parse() {
    uri_.text_ = std::string(input_);
    const size_t hash = input_.find('#');
    std::string_view body = input_.substr(0, hash);
    if (hash != std::string_view::npos) {
      const std::string_view fragment = input_.substr(hash + 1);
      check(fragment, hash + 1, [](char c) { return isUric(c); }, "fragment");
      uri_.fragment_ = std::string(fragment);
    }
    const size_t colon = body.find_first_of(":/?");
    if (colon != std::string_view::npos && body[colon] == ':') {
      if (colon == 0) fail("Expected scheme name", 0);
      parseScheme(body.substr(0, colon));
      const std::string_view rest = body.substr(colon + 1);
      if (rest.empty()) fail("Expected scheme-specific part", colon + 1);
      uri_.schemeSpecific_ = std::string(rest);
      if (rest.front() != '/') {
        check(rest, colon + 1, [](char c) { return isUric(c); }, "opaque part");
        uri_.opaque_ = true;
        return uri_;
      }
      parseHierarchical(rest, colon + 1);
    } else {
      if (body.empty() && hash == std::string_view::npos) fail("Expected scheme-specific part", 0);
      parseHierarchical(body, 0);
    }
    return uri_;
  }

 private:
  [[noreturn]] void fail(const std::string& reason, size_t index) const {
    throw UriSyntaxException(reason + " at index " + std::to_string(index) + ": " + std::string(input_));
  }

  // Checks every character against `allowed`, escapes included.
  template <class Allowed>
  void check(std::string_view part, size_t offset, Allowed allowed, const char* what) const {
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == '%') {
        if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
          fail(std::string("Malformed escape pair in ") + what, offset + i);
        }
        i += 2;
        continue;
      }
      if (isOther(c)) continue;
      if (!allowed(c)) fail(std::string("Illegal character in ") + what, offset + i);
    }
  }

  void parseScheme(std::string_view scheme) {
    if (!isAlpha(scheme.front())) fail("Illegal character in scheme name", 0);
    for (size_t i = 1; i < scheme.size(); ++i) {
      const char c = scheme[i];
      if (!isAlnum(c) && c != '+' && c != '-' && c != '.') fail("Illegal character in scheme name", i);
    }
    uri_.scheme_ = std::string(scheme);
  }

  void parseHierarchical(std::string_view part, size_t offset) {
    const size_t question = part.find('?');
    std::string_view beforeQuery = part.substr(0, question);
    if (question != std::string_view::npos) {
      const std::string_view query = part.substr(question + 1);
      check(query, offset + question + 1, [](char c) { return isUric(c); }, "query");
      uri_.query_ = std::string(query);
    }
    size_t pathStart = 0;
    if (beforeQuery.substr(0, 2) == "//") {
      const size_t end = beforeQuery.find('/', 2);
      const std::string_view authority = beforeQuery.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
      if (authority.empty() && end == std::string_view::npos && question == std::string_view::npos) {
        fail("Expected authority", offset + 2);
      }
      parseAuthority(authority, offset + 2);
      pathStart = end == std::string_view::npos ? beforeQuery.size() : end;
    }
    const std::string_view path = beforeQuery.substr(pathStart);
    check(path, offset + pathStart, [](char c) { return isPathChar(c); }, "path");
    uri_.path_ = std::string(path);
  }

  void parseAuthority(std::string_view authority, size_t offset) {
    if (authority.empty()) return;
    uri_.authority_ = std::string(authority);
    const bool bracketed = authority.find('[') != std::string_view::npos;
    if (tryServer(authority, offset, bracketed)) return;
    if (bracketed) fail("Malformed IPv6 address", offset);
    check(authority, offset, [](char c) { return isRegNameChar(c); }, "authority");
  }

  // A server-based authority: [userinfo@]host[:port]. False when it is none (a registry name may still
  // fit), and a failure for a bracketed host that is malformed.
  bool tryServer(std::string_view authority, size_t offset, bool bracketed) {
    const size_t at = authority.rfind('@');
    std::optional<std::string_view> userInfo;
    std::string_view hostPort = authority;
    if (at != std::string_view::npos) {
      userInfo = authority.substr(0, at);
      hostPort = authority.substr(at + 1);
      for (size_t i = 0; i < userInfo->size(); ++i) {
        const char c = (*userInfo)[i];
        if (c == '%') {
          if (i + 2 >= userInfo->size() || !isHex((*userInfo)[i + 1]) || !isHex((*userInfo)[i + 2])) return false;
          i += 2;
        } else if (!isOther(c) && !isUserInfoChar(c)) {
          return false;
        }
      }
    }
    std::string_view host = hostPort;
    std::optional<std::string_view> port;
    if (!hostPort.empty() && hostPort.front() == '[') {
      const size_t close = hostPort.find(']');
      if (close == std::string_view::npos || !validIpv6(hostPort.substr(1, close - 1))) {
        fail("Malformed IPv6 address", offset);
      }
      host = hostPort.substr(0, close + 1);
      const std::string_view after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') fail("Illegal character in authority", offset);
        port = after.substr(1);
      }
    } else {
      if (bracketed) return false;
      const size_t colon = hostPort.rfind(':');
      if (colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
      }
      if (!validIpv4(host) && !validHostName(host)) return false;
    }
    std::optional<int32_t> portValue;
    if (port && !port->empty()) {
      int32_t value = 0;
      for (char c : *port) {
        if (!isDigit(c)) return false;
      }
      const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
      if (error != std::errc() || end != port->data() + port->size()) return false;
      portValue = value;
    }
    if (userInfo) uri_.userInfo_ = std::string(*userInfo);
    uri_.host_ = std::string(host);
    uri_.port_ = portValue;
    return true;
  }

  std::string_view input_;
  Uri uri_;
};

Uri Uri::parse(std::string_view text) { return UriParser(text).parse(); }

std::string percentDecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percentEncode(std::string_view text, bool (*kept)(unsigned char)) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto octet = static_cast<unsigned char>(c);
    if (kept(octet)) {
      out += c;
    } else {
      appendEscaped(out, octet);
    }
  }
  return out;
}

std::optional<std::string> Uri::path() const {
  if (!path_) return std::nullopt;
  return percentDecodeLenient(*path_);
}

std::string Uri::asciiForm() const {
  std::string out;
  for (char c : text_) {
    if (isOther(c)) {
      appendEscaped(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

Uri Uri::fromComponents(const std::optional<std::string>& scheme, const std::optional<std::string>& userInfo,
                        const std::optional<std::string>& host, std::optional<int32_t> port,
                        const std::optional<std::string>& path, const std::optional<std::string>& query,
                        const std::optional<std::string>& fragment) {
  std::string text;
  if (scheme) text += *scheme + ":";
  if (host) {
    text += "//";
    if (userInfo) text += quote(*userInfo, [](char c) { return isUserInfoChar(c); }) + "@";
    const bool ipv6 = host->find(':') != std::string::npos && host->front() != '[';
    text += ipv6 ? "[" + *host + "]" : *host;
    if (port) text += ":" + std::to_string(*port);
  }
  if (path) {
    if (host && !path->empty() && path->front() != '/') {
      throw UriSyntaxException("Relative path in absolute URI: " + text + *path);
    }
    text += quote(*path, [](char c) { return isPathChar(c); });
  }
  if (query) text += "?" + quote(*query, [](char c) { return isUric(c); });
  if (fragment) text += "#" + quote(*fragment, [](char c) { return isUric(c); });
  return parse(text);
}

}  // namespace app::uri
