#include "applib/text/pattern.h"

#include <gtest/gtest.h>

#include "kernel/base/errors.h"

namespace app::text {
namespace {

TEST(PatternTest, SearchGivesGroupsAndUnsetGroups) {
  Pattern pattern(R"re(^ID="?([^"]*)"?(x)?)re");
  auto match = pattern.search(R"(ID="ubuntu")");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->groups[0], "ubuntu");
  EXPECT_EQ(match->groups[1], std::nullopt);
  EXPECT_FALSE(pattern.search("XID=a"));
}

TEST(PatternTest, ReplaceAllWithLookAheadAndEmptyMatches) {
  Pattern runs(R"(\\+(?="|$))");
  auto doubled = [](std::string_view run) { return std::string(run) + std::string(run); };
  EXPECT_EQ(runs.replaceAll(R"(a\b\"c\\)", doubled), R"(a\b\\"c\\\\)");
  EXPECT_EQ(Pattern("x*").replaceAll("ab", [](std::string_view) { return "-"; }), "-a-b-");
}

TEST(PatternTest, InvalidPatternFails) {
  EXPECT_THROW(Pattern("(unclosed"), quill::util::IllegalArgumentException);
}

}  // namespace
}  // namespace app::text

TEST(PatternTest, MatchEntireNeedsTheWholeSubject) {
  const app::text::Pattern pattern("(a+)b?");
  auto whole = pattern.matchEntire("aab");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->groups[0], "aa");
  EXPECT_FALSE(pattern.matchEntire("aabx"));  // search would find "aab"
  EXPECT_FALSE(pattern.matchEntire("xaab"));
}
