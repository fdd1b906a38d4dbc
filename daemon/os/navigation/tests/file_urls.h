#pragma once
// The file: URL of a local path as a client writes it: "file:///tmp/a%20b", "file:///C:/users/J%C3%B6rg".

#include "applib/uri/uri.h"
#include "kernel/base/native_text.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

namespace app::daemon::navigation::testing {

// What a URI path holds as it is (RFC 2396's path characters but "%").
inline bool IsPlainInFileUrlPath(unsigned char c) {
  return std::isalnum(c) || std::string_view("/:-._~!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// With `escapeAllButAscii` false the letters outside ASCII stay as they are, which a URI also allows;
// the other bytes that a URI path cannot hold as they are are escaped either way.
inline std::string FileUrlOf(const std::filesystem::path& path, bool escapeAllButAscii = true) {
  const std::string text = quill::util::GenericUtf8OfPath(path);
  const std::string escaped = escapeAllButAscii ? app::uri::percentEncode(text, IsPlainInFileUrlPath)
                                                : app::uri::percentEncode(text, [](unsigned char c) { return c >= 0x80 || IsPlainInFileUrlPath(c); });
  return (text.front() == '/' ? "file://" : "file:///") + escaped;
}

}  // namespace app::daemon::navigation::testing
