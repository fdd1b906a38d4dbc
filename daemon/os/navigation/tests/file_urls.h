#pragma once
// The file: URL of a local path as a client writes it: "file:///tmp/a%20b", "file:///C:/users/J%C3%B6rg".

#include "kernel/base/native_text.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

namespace app::daemon::navigation::testing {

// With `escapeAllButAscii` false the letters outside ASCII stay as they are, which a URI also allows;
// the other bytes that a URI path cannot hold as they are are escaped either way.
inline std::string FileUrlOf(const std::filesystem::path& path, bool escapeAllButAscii = true) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = quill::util::GenericUtf8OfPath(path);
  std::string url = text.front() == '/' ? "file://" : "file:///";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 0x80 && !escapeAllButAscii) || std::isalnum(byte) || std::string_view("/:-._~!$&'()*+,;=@").find(c) != std::string_view::npos;
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xF];
    }
  }
  return url;
}

}  // namespace app::daemon::navigation::testing
