#pragma once
// A URI reference of the generic syntax of RFC 2396 with bracketed IPv6 hosts (RFC 2732). Unlike the
// RFC 3986 readers, an authority that is no valid host name (such as "a_b") is kept as a registry
// authority and has no host. Characters above US-ASCII are accepted where the grammar takes escaped
// octets; asciiForm() percent-encodes them.

#include "kernel/base/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::uri {

// The text is no URI: the message names the reason and the index ("<reason> at index <n>: <text>").
QUILL_DECLARE_ERROR(UriSyntaxException, quill::util::Error);

class Uri {
 public:
  // Throws UriSyntaxException.
  static Uri parse(std::string_view text);

  // Builds the text from components, quoting what may not stand in each (the percent sign always),
  // and parses it. `host` is written in brackets when it is an IPv6 address.
  static Uri fromComponents(const std::optional<std::string>& scheme, const std::optional<std::string>& userInfo,
                            const std::optional<std::string>& host, std::optional<int32_t> port,
                            const std::optional<std::string>& path, const std::optional<std::string>& query,
                            const std::optional<std::string>& fragment);

  const std::string& text() const { return text_; }
  // Every octet above US-ASCII as %XX.
  std::string asciiForm() const;

  const std::optional<std::string>& scheme() const { return scheme_; }
  bool isOpaque() const { return opaque_; }
  bool isAbsolute() const { return scheme_.has_value(); }
  const std::optional<std::string>& rawSchemeSpecificPart() const { return schemeSpecific_; }
  const std::optional<std::string>& rawAuthority() const { return authority_; }
  const std::optional<std::string>& rawUserInfo() const { return userInfo_; }
  // Present only for a server-based authority.
  const std::optional<std::string>& host() const { return host_; }
  std::optional<int32_t> port() const { return port_; }
  // Absent for an opaque URI; may be empty.
  const std::optional<std::string>& rawPath() const { return path_; }
  std::optional<std::string> path() const;
  const std::optional<std::string>& rawQuery() const { return query_; }
  const std::optional<std::string>& rawFragment() const { return fragment_; }

  bool operator==(const Uri& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::optional<std::string> scheme_;
  bool opaque_ = false;
  std::optional<std::string> schemeSpecific_;
  std::optional<std::string> authority_;
  std::optional<std::string> userInfo_;
  std::optional<std::string> host_;
  std::optional<int32_t> port_;
  std::optional<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UriParser;
};

// Percent-decodes; the octets are read as UTF-8 (as given, invalid sequences kept). A "%" without two
// hexadecimal digits is kept as it is.
std::string percentDecodeLenient(std::string_view text);

// `text` with every octet that `kept` refuses written as "%" and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, bool (*kept)(unsigned char));

}  // namespace app::uri
