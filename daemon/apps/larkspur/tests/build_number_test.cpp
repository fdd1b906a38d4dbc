// Build numbers: which dotted parts count, the prefix comparison and its sign at the extremes.

#include "daemon/apps/larkspur/build_number.h"

#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <climits>

namespace app::daemon::applications::larkspur {
namespace {

TEST(BuildNumberTest, ComponentsKeepOnlyWholeSignedNumbersWithin32Bits) {
  const std::vector<std::pair<std::string, std::vector<int32_t>>> cases = {
      {"7.100.22", {7, 100, 22}},
      {"7.SNAPSHOT", {7}},
      {"7..1", {7, 1}},
      {"+5.-3", {5, -3}},
      {"99999999999.1", {1}},
      {"2147483647.-2147483648.2147483648", {INT32_MAX, INT32_MIN}},
      {"", {}},
      {"SNAPSHOT", {}},
      {"1a.*.1 .+.-.+-5.0x1F.12", {12}},
      {"007.", {7}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(BuildNumber(text).components(), expected) << text;
}

int sign(int value) { return (value > 0) - (value < 0); }

TEST(BuildNumberTest, ComparePrefixComparesNumbersOverTheCommonPrefix) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const std::vector<Case> cases = {
      {"7.1", "7.2", -1},
      {"7", "7.9", 0},
      {"7.10", "7.9", 1},
      {"SNAPSHOT", "1", 0},
      {"7.100", "7.100.9", 0},
      // Subtracting would overflow and flip the sign of these.
      {"-2147483648", "1", -1},
      {"2147483647", "-2147483648", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(BuildNumber(c.a).comparePrefix(BuildNumber(c.b))), c.sign) << c.a << " against " << c.b;
    EXPECT_EQ(sign(BuildNumber(c.b).comparePrefix(BuildNumber(c.a))), -c.sign) << c.b << " against " << c.a;
  }
}

TEST(BuildNumberTest, RequireComparableNamesTheLabelAndTheText) {
  const BuildNumber good("241.1");
  EXPECT_EQ(&good.requireComparable("minVersion"), &good);
  try {
    BuildNumber("SNAPSHOT").requireComparable("maxVersion");
    FAIL() << "a build without parts passed";
  } catch (const quill::util::IllegalArgumentException& error) {
    EXPECT_STREQ(error.what(), "maxVersion is not a valid build number: 'SNAPSHOT'");
  }
}

}  // namespace
}  // namespace app::daemon::applications::larkspur
