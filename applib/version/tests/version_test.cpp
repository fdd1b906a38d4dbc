#include "applib/version/version.h"

#include <gtest/gtest.h>

namespace app::tool::version {
namespace {

TEST(VersionParseTest, AcceptedTexts) {
  struct Case {
    std::string text;
    Version expected;
  };
  const std::vector<Case> cases = {
      {"1.2", {1, 2, 0, std::nullopt}},
      {"1.2.3-beta", {1, 2, 3, "BETA"}},
      {"1.2.3 rc 1", {1, 2, 3, "RC 1"}},
      {"1.2.3-beta-2", {1, 2, 3, "BETA-2"}},
      {"01.002.3", {1, 2, 3, std::nullopt}},
      {"  2.3.4\n", {2, 3, 4, std::nullopt}},
      {"1.2\teap", {1, 2, 0, "EAP"}},
      {"1.2.3--", {1, 2, 3, "-"}},
      {"+1.2", {1, 2, 0, std::nullopt}},
      {"2147483647.0", {2147483647, 0, 0, std::nullopt}},
      {"1.2.3-rc", {1, 2, 3, "RC"}},
  };
  for (const auto& c : cases) {
    auto parsed = Version::parseOrNull(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(VersionParseTest, RejectedTexts) {
  for (std::string text : {"1", "1.2.3.4", "v1.2", "1..2", "1.2.", "1.2.3-", "", "   ", "2147483648.0", "1.-2",
                           "1.2.x", "++1.2", ".1.2", "1 .2"}) {
    EXPECT_FALSE(Version::parseOrNull(text).has_value()) << '"' << text << '"';
  }
}

TEST(VersionTextTest, AlwaysThreeNumbersAndHyphenBeforeSuffix) {
  EXPECT_EQ(Version::parseOrNull("1.2")->asString(), "1.2.0");
  EXPECT_EQ(Version::parseOrNull("1.2.3 rc 1")->asString(), "1.2.3-RC 1");
  EXPECT_EQ(toString(Version{4, 5, 6, std::nullopt}), "4.5.6");
}

TEST(VersionOrderTest, OrderingTable) {
  struct Case {
    std::string a, b;
    int order;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.0", 1, false},      // numeric, not textual
      {"1.2.3-BETA", "1.2.3", -1, false},  // a suffix comes first
      {"1.2.3", "1.2.4-BETA", -1, false},
      {"1.2.3-ALPHA", "1.2.3-BETA", 0, false},  // qualifiers do not order, but differ
      {"1.2.0", "1.2", 0, true},
      {"1.2.3-RC", "1.2.3-rc", 0, true},
      {"2.0", "1.99.99", 1, false},
      {"1.3", "1.2.99", 1, false},
  };
  for (const auto& c : cases) {
    auto a = *Version::parseOrNull(c.a);
    auto b = *Version::parseOrNull(c.b);
    EXPECT_EQ(a.compareTo(b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(b.compareTo(a), -c.order) << c.b << " vs " << c.a;
    EXPECT_EQ(a == b, c.equal) << c.a << " == " << c.b;
    if (c.equal) {
      EXPECT_EQ(a.hashCode(), b.hashCode());
    }
  }
}

TEST(VersionOrderTest, HashFollowsTheThirtyOneRule) {
  EXPECT_EQ((Version{1, 2, 3, std::nullopt}.hashCode()), ((1 * 31 + 2) * 31 + 3) * 31);
  EXPECT_EQ((Version{0, 0, 0, "A"}.hashCode()), 65);
}

}  // namespace
}  // namespace app::tool::version
