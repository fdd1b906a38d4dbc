// The data protection calls of the key store through Crypt32 itself: small and large values come back
// whole, the blob does not hold the value in the clear, and another entropy cannot read it.

#include "daemon/entities/backends/windows_dpapi.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace app::keychain {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool holds(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(WindowsDataProtection, SmallAndLargeValuesComeBackWholeAndAreNotKeptInTheClear) {
  const auto protection = DataProtection::native();
  const auto entropy = bytesOf(DpapiSettings{}.entropy);
  std::mt19937 random(11);
  std::vector<uint8_t> large(256 * 1024);
  std::generate(large.begin(), large.end(), [&] { return static_cast<uint8_t>(random()); });
  for (const auto& value : {bytesOf("s3cr\xc3\xa9t"), bytesOf(std::string(5000, 'k')), large}) {
    const auto blob = protection->protect(value, entropy);
    EXPECT_FALSE(holds(blob, std::vector<uint8_t>(value.begin(), value.begin() + std::min<size_t>(value.size(), 64))));
    EXPECT_EQ(protection->unprotect(blob, entropy), value) << value.size();
  }
}

TEST(WindowsDataProtection, AnotherEntropyCannotReadTheValue) {
  const auto protection = DataProtection::native();
  const auto blob = protection->protect(bytesOf("private key"), bytesOf(DpapiSettings{}.entropy));
  EXPECT_THROW(protection->unprotect(blob, bytesOf("00000000-0000-0000-0000-000000000000")), quill::util::IllegalStateException);
  EXPECT_THROW(protection->unprotect(bytesOf("not a blob"), bytesOf(DpapiSettings{}.entropy)), quill::util::IllegalStateException);
}

}  // namespace
}  // namespace app::keychain
