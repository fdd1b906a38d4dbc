#include "applib/text/base64.h"

#include "kernel/base/errors.h"

#include <gtest/gtest.h>

namespace app::text {
namespace {

TEST(DecodeBase64, StrictStandardAlphabet) {
  EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(decodeBase64("aGVsbG8"), "hello");
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64("+/+/"), std::string("\xfb\xff\xbf", 3));
  EXPECT_EQ(decodeBase64("AAA="), std::string("\0\0", 2));
  EXPECT_EQ(decodeBase64(""), "");
  for (const char* bad : {"-_-_", "aGVsbG8==", "aGVsbG8=A", "a===", "Q", "aGVs\nbG8=", "===="}) {
    EXPECT_THROW(decodeBase64(bad), quill::util::IllegalArgumentException) << bad;
  }
}

}  // namespace
}  // namespace app::text
