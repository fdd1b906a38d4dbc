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

// Whole-subject matches, also where a search would stop at a shorter alternative or before a final
// line break.
TEST(PatternTest, MatchEntireNeedsTheWholeSubject) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::optional<std::string> firstGroup;  // none: no match
  };
  const Case cases[] = {
      {"(a+)b?", "aab", "aa"},
      {"(a+)b?", "aabx", std::nullopt},  // search would find "aab"
      {"(a+)b?", "xaab", std::nullopt},
      {"(a|ab)", "ab", "ab"},            // the first alternative alone leaves "b"
      {"(a+)$", "aa\n", std::nullopt},  // "$" alone would accept the line break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    const auto match = Pattern(c.pattern).matchEntire(c.subject);
    ASSERT_EQ(match.has_value(), c.firstGroup.has_value());
    if (!match) continue;
    EXPECT_EQ(match->groups[0], c.firstGroup);
    EXPECT_EQ(match->begin, 0u);
    EXPECT_EQ(match->end, std::string_view(c.subject).size());
  }
}

}  // namespace
}  // namespace app::text
