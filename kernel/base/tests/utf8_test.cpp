// The strict UTF-8 check: no overlong forms, surrogates, code points above U+10FFFF or cut sequences.

#include "kernel/base/utf8.h"

#include <gtest/gtest.h>

namespace quill::util {
namespace {

TEST(Utf8, StrictDecodingRefusesMalformedSequences) {
  EXPECT_TRUE(IsValidUtf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace quill::util
