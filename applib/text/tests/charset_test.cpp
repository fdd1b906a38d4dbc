// Charsets named by Content-Type values and the decoding of bytes in them.

#include "applib/text/charset.h"

#include <gtest/gtest.h>

namespace app::text {
namespace {

TEST(Charset, TheCharsetParameterOfAContentType) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"application/json", std::nullopt},
      {"application/json; charset=utf-8", "UTF-8"},
      {"text/plain;CHARSET=\"Latin1\"", "ISO-8859-1"},
      {"text/plain; format=flowed; charset=us-ascii", "US-ASCII"},
      {"text/plain; charset=koi8-r", std::nullopt},  // unknown: read as UTF-8
      {"garbage;;charset", std::nullopt},
  };
  for (const auto& [contentType, charset] : cases) EXPECT_EQ(charsetOf(contentType), charset) << contentType;
}

TEST(Charset, BytesBecomeUtf8Text) {
  EXPECT_EQ(decodeCharset("caf\xE9", std::string("ISO-8859-1")), "caf\xC3\xA9");
  EXPECT_EQ(decodeCharset("caf\xE9", std::string("US-ASCII")), "caf?");
  EXPECT_EQ(decodeCharset("caf\xC3\xA9", std::nullopt), "caf\xC3\xA9");
}

}  // namespace
}  // namespace app::text
