// The search's glob patterns and line counting, as tables of cases.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "ombrix/service/search/glob.h"
#include "ombrix/service/search/literal_scan.h"
#include "ombrix/service/search/search_engine.h"

namespace {

using namespace ombrix::service::search;

TEST(SearchGlobs, Matching) {
  struct Case {
    std::string glob, path;
    bool case_insensitive, matches;
  } cases[] = {
      {"*.log", "a.log", false, true},
      {"*.log", "dir/a.log", false, false},  // * never matches "/"
      {"**/*.log", "dir/sub/a.log", false, true},
      {"**/*.log", "a.log", false, true},
      {"src/**", "src/a/b", false, true},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/xb", false, false},
      {"?.rs", "a.rs", false, true},
      {"?.rs", "/.rs", false, false},
      {"[ab].c", "b.c", false, true},
      {"[!ab].c", "c.c", false, true},
      {"[!ab].c", "a.c", false, false},
      {"[a-c]x", "bx", false, true},
      {"[]]", "]", false, true},
      {"{foo,bar}.txt", "bar.txt", false, true},
      {"{foo,bar}.txt", "baz.txt", false, false},
      {"a,b", "a,b", false, true},
      {"\\*", "*", false, true},
      {"\\*", "x", false, false},
      {"*.RS", "main.rs", true, true},
      {"*.RS", "main.rs", false, false},
      {"caf\xc3\xa9", "caf\xc3\xa9", false, true},
      {"*", std::string("bad\xff", 4), false, true},  // names that are not UTF-8 match as bytes
  };
  for (const auto& c : cases) {
    auto set = GlobSet::Compile({c.glob}, c.case_insensitive);
    ASSERT_EQ(set.index(), 0u) << c.glob;
    EXPECT_EQ(std::get<GlobSet>(set).Matches(c.path), c.matches) << c.glob << " ~ " << c.path;
  }
}

TEST(SearchGlobs, ParseFailuresNameThePattern) {
  struct Case {
    std::string glob, reason;
  } cases[] = {
      {"a**", "invalid use of **; must be one path component"},
      {"**a/b", "invalid use of **; must be one path component"},
      {"[ab", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"a\\", "dangling '\\'"},
  };
  for (const auto& c : cases) {
    auto set = GlobSet::Compile({"fine", c.glob}, false);
    ASSERT_EQ(set.index(), 1u) << c.glob;
    EXPECT_EQ(std::get<GlobSet::Failure>(set).pattern, c.glob);
    EXPECT_EQ(std::get<GlobSet::Failure>(set).message, "error parsing glob '" + c.glob + "': " + c.reason);
  }
}

TEST(SearchGlobs, RefusedRequestsGiveTheirReason) {
  struct Case {
    SearchOptions options;
    std::string reason_prefix;  // empty: accepted
  } cases[] = {
      {{.exclude_globs = {"[x"}}, "bad glob '[x': error parsing glob '[x': unclosed"},
      {{.content = ContentQuery{"q"}, .include_name_globs = {"{"}}, "bad glob '{': "},
      {{.include_name_globs = {"{"}}, ""},  // without a content query the include globs are ignored
      {{.content = ContentQuery{"f(x."}}, ""},
      {{.content = ContentQuery{"f(x.", true}}, "bad content query: "},
      {{.content = ContentQuery{"(", true}, .exclude_globs = {"[x"}}, "bad glob '[x'"},
  };
  for (const auto& c : cases) {
    auto compiled = CompileSearch(c.options);
    if (c.reason_prefix.empty()) {
      EXPECT_EQ(compiled.index(), 0u) << std::get<1>(compiled);
    } else {
      ASSERT_EQ(compiled.index(), 1u) << c.reason_prefix;
      EXPECT_TRUE(std::get<1>(compiled).starts_with(c.reason_prefix)) << std::get<1>(compiled);
    }
  }
}

TEST(SearchLines, MatchesCountPerLineAndNeverAcrossLines) {
  auto compile = [](const std::string& query, bool regex, bool case_sensitive, bool whole) {
    return std::get<CompiledSearch>(CompileSearch({.content = ContentQuery{query, regex, case_sensitive, whole}}));
  };
  auto matcher = [&](const std::string& query, bool regex, bool case_sensitive, bool whole) {
    return compile(query, regex, case_sensitive, whole).matcher;
  };
  struct Case {
    std::string query;
    bool regex, case_sensitive, whole;
    std::string content;
    std::uint64_t lines;
  } cases[] = {
      {"foo", false, true, false, "foo foo\nbar\nfoo\n", 2},
      {"FOO", false, false, false, "foo\nFoo\nxfoox", 3},
      {"FOO", false, true, false, "foo\nFoo\n", 0},
      {"foo", false, true, true, "foo\nfoobar\nbar foo.\n", 2},
      {"foo", false, true, true, "foofoo foo\nxfoo\nfoo_\n", 1},  // a line whose first occurrence is no word
      {"Err", false, false, true, "ERR\nerrors\n(err)\n", 2},
      {"a.c", false, true, false, "abc\na.c\n", 1},  // literal: the dot is no wildcard
      {"a.c", true, true, false, "abc\na.c\n", 2},
      {"^b", true, true, false, "ab\nba\nbb", 2},
      {"a$", true, true, false, "ba\nab\n", 1},
      {"a\\sb", true, true, false, "a\nb\na b\n", 1},  // \s never joins two lines
      {"x[^y]*z", true, true, false, "x\nz\nxz\n", 1},
  };
  for (const auto& c : cases) {
    const auto compiled = compile(c.query, c.regex, c.case_sensitive, c.whole);
    EXPECT_EQ(CountMatchingLines(*compiled.matcher, c.content), c.lines) << c.query << " in " << c.content;
    // The candidate scan, which every whole-word literal has and no plain literal, finds the same lines.
    if (!c.regex) {
      EXPECT_EQ(compiled.candidates != nullptr, c.whole) << c.query;
    }
    if (compiled.candidates) {
      EXPECT_EQ(CountMatchingLines(*compiled.matcher, c.content, compiled.candidates.get()), c.lines) << c.query << " in " << c.content;
    }
  }
  EXPECT_FALSE(CountMatchingLines(*matcher("a", false, true, false), std::string("a\0b", 3)).has_value());
}

// Queries whose candidate lines are found by strings that every match holds (or by the expression
// engine where such strings would miss lines): the counts are those of the full expression alone.
TEST(SearchLines, CandidateStringsFindEveryMatchingLine) {
  struct Case {
    std::string query;
    bool regex, case_sensitive, whole;
    std::string content;
    std::uint64_t lines;
    bool scanned;  // whether a quicker pass finds the candidate lines
  } cases[] = {
      {"(malloc|calloc|realloc|free)\\(", true, true, false, "p = malloc(4);\nfree (p);\nrealloc(p, 8)\nFREE(p)\nxfree(q)\n", 3, true},
      {"(malloc|free)\\(", true, false, false, "MALLOC(1)\nFree(p)\nfree\n(\n", 2, true},
      {"(foo|bar)baz", true, true, false, "foobaz", 1, true},                       // at the very start, no line feed
      {"(foo|bar)baz", true, true, false, std::string(61, '.') + "barbaz", 1, true},  // at the very end
      {"(foo|bar)baz", true, true, false, "foobaz\nbarbaz\nfooBAZ\nbar baz\n", 2, true},
      {"\\b(one|two)\\b", true, true, false, "someone\ntwo\none two\ntwofold\n", 2, true},
      {"foo.*bar|qux", true, true, false, "foo x bar\nbar foo\nqux\nfoo\nbar\n", 2, true},
      {"(abc|)def", true, true, false, "def\nabcdef\nabc\n", 2, true},
      {"(a|c)e", true, true, false, "ae\nce\n", 2, false},      // strings shorter than three bytes
      {"a.c|x", true, true, false, "abc\nx\n", 2, false},          // a match may hold no string of three
      {"(e|)", true, true, false, "\nx\n", 2, false},              // every line matches
      {"error", false, false, true, "Error:\nerrors\nan ERROR.\nterror\n", 2, true},
      // With case ignored, the Kelvin sign and the long s are "k" and "s" too.
      {"(?i)(kelvin|ohm)s?", true, true, false, "\xE2\x84\xAA" "elvin\nOHM\n", 2, false},
      {"(kelvin|ohm)", true, false, false, "\xE2\x84\xAA" "ELVIN\n", 1, false},
      {"post", false, false, true, "po\xC5\xBFt\nPOST\n", 2, false},
      // Code points named in the pattern may stand for ASCII strings.
      {"(\\x{212A}elvin|ohm)", true, true, false, "\xE2\x84\xAA" "elvin\nkelvin\n", 1, false},
      {"(caf\xC3\xA9|bar)", true, false, false, "CAF\xC3\x89\nbar\n", 2, false},
  };
  for (const auto& c : cases) {
    const auto compiled = std::get<CompiledSearch>(CompileSearch({.content = ContentQuery{c.query, c.regex, c.case_sensitive, c.whole}}));
    EXPECT_EQ(CountMatchingLines(*compiled.matcher, c.content), c.lines) << c.query << " in " << c.content;
    ASSERT_EQ(compiled.candidates != nullptr, c.scanned || c.whole) << c.query;
    if (compiled.candidates) {
      EXPECT_EQ(CountMatchingLines(*compiled.matcher, c.content, compiled.candidates.get()), c.lines) << c.query << " in " << c.content;
    }
  }
}

// Random texts of few distinct bytes, so that partial matches abound at every offset of the scan's
// blocks: the counts with the candidate pass are those of the expression alone.
TEST(SearchLines, CandidatePassAgreesWithTheExpressionOnRandomTexts) {
  const std::pair<std::string, bool> queries[] = {{"(abc|bca|cab)a", true}, {"(aab|Bcc)|ca(b|c)b", true}, {"abca", false}};
  std::mt19937 random(7);
  const std::string alphabet = "abcAB\n";
  for (const auto& [query, case_sensitive] : queries) {
    const auto compiled = std::get<CompiledSearch>(CompileSearch({.content = ContentQuery{query, true, case_sensitive}}));
    ASSERT_NE(compiled.candidates, nullptr) << query;
    for (int round = 0; round < 300; ++round) {
      std::string content;
      for (std::size_t n = random() % 200; content.size() < n;) content += alphabet[random() % alphabet.size()];
      EXPECT_EQ(CountMatchingLines(*compiled.matcher, content, compiled.candidates.get()),
                CountMatchingLines(*compiled.matcher, content))
          << query << " in " << content;
    }
  }
}

// The strings themselves: the first place where one begins, case ignored, wherever it lies in the
// scan's blocks of positions.
TEST(SearchLines, LiteralScanFindsTheFirstString) {
  const auto scan = LiteralScan::Make({"free(", "MALLOC(", "xy"});
  ASSERT_TRUE(scan.has_value());
  struct Case {
    std::string text;
    std::size_t from, found;
  } cases[] = {
      {"", 0, std::string_view::npos},
      {"free(", 0, 0},
      {"free", 0, std::string_view::npos},  // cut off by the end
      {"fre(e( malloc(", 0, 7},
      {"FrEe(", 0, 0},
      {"free(free(", 1, 5},
      {std::string(15, '-') + "Xy", 0, 15},    // across the first block's end
      {std::string(16, '-') + "xY", 0, 16},    // at the second block's start
      {std::string(40, '-') + "malloc(", 3, 40},
      {std::string(100, '-') + "xy" + std::string(100, '-'), 0, 100},
      {std::string(100, '-') + "x", 0, std::string_view::npos},
      {"xy" + std::string(60, '-') + "xy", 1, 62},
  };
  for (const auto& c : cases) EXPECT_EQ(scan->Find(c.text, c.from), c.found) << c.text << " from " << c.from;
  EXPECT_FALSE(LiteralScan::Make({}).has_value());
  EXPECT_FALSE(LiteralScan::Make({"a"}).has_value());
  EXPECT_FALSE(LiteralScan::Make({"caf\xC3\xA9"}).has_value());
  EXPECT_FALSE(LiteralScan::Make(std::vector<std::string>(LiteralScan::kMostLiterals + 1, "ab")).has_value());
}

TEST(SearchNames, FuzzyFilter) {
  struct Case {
    std::string filter, text;
    bool matches;
  } cases[] = {
      {"mrs", "proj/src/main.rs", true}, {"MRS", "proj/src/main.rs", true}, {"mss", "proj/src/main.rs", false},
      {"proj", "proj/a", true},          {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FuzzyMatch(NamePattern(c.filter), c.text), c.matches) << c.filter << " ~ " << c.text;
  EXPECT_EQ(NamePattern("abc").size(), 3u);
  EXPECT_TRUE(NamePattern("").empty());
  EXPECT_EQ(WorkerCount(1), 1u);
  EXPECT_EQ(WorkerCount(100000), 64u);  // an upper bound whatever is asked
  EXPECT_GE(WorkerCount(0), 4u);
  EXPECT_LE(WorkerCount(0), 32u);
}

}  // namespace
