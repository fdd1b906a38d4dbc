// The generic-syntax reader: which parts a text has, registry authorities without a host, the
// loggable form, and the query grammar with its decoding failures.

#include "applib/uri/query.h"

#include <gtest/gtest.h>

#include <cctype>

namespace app::uri {
namespace {

using namespace app::daemon::uri::handler::shared;

struct Parts {
  const char* text;
  std::optional<std::string> scheme, host;
  std::optional<int32_t> port;
  std::optional<std::string> path, query, fragment;
};

TEST(Uri, ReadsTheComponentsOfTheGenericSyntax) {
  const Parts cases[] = {
      {"velmora://tool/x?tool=IC#f", "velmora", "tool", {}, "/x", "tool=IC", "f"},
      {"velmora://me:pw@host.example:8080/a%2Fb", "velmora", "host.example", 8080, "/a%2Fb", {}, {}},
      {"VELMORA://Open", "VELMORA", "Open", {}, "", {}, {}},
      {"velmora://a_b/x", "velmora", {}, {}, "/x", {}, {}},  // a registry authority: no host
      {"velmora://[::1]:7/", "velmora", "[::1]", 7, "/", {}, {}},
      {"file:///tmp/a%20b", "file", {}, {}, "/tmp/a%20b", {}, {}},
      {"/bare/path", {}, {}, {}, "/bare/path", {}, {}},
      {"C:/Users/x", "C", {}, {}, "/Users/x", {}, {}},
      {"velmora://1.2.3.4/", "velmora", "1.2.3.4", {}, "/", {}, {}},
      {"velmora://x/\xc3\xa9?q=\xc3\xa9", "velmora", "x", {}, "/\xc3\xa9", "q=\xc3\xa9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Uri uri = Uri::parse(c.text);
    EXPECT_EQ(uri.scheme(), c.scheme);
    EXPECT_EQ(uri.host(), c.host);
    EXPECT_EQ(uri.port(), c.port);
    EXPECT_EQ(uri.rawPath(), c.path);
    EXPECT_EQ(uri.rawQuery(), c.query);
    EXPECT_EQ(uri.rawFragment(), c.fragment);
  }
  const Uri opaque = Uri::parse("mailto:someone@example.com");
  EXPECT_TRUE(opaque.isOpaque());
  EXPECT_FALSE(opaque.rawPath());
  EXPECT_EQ(Uri::parse("velmora://a_b/x").rawAuthority(), "a_b");
}

TEST(Uri, RefusesTextsOutsideTheGrammar) {
  for (const char* text : {"velmora://open x", "velmora://\"quoted\"", "velmora:", ":x", "1a:b", "velmora://h/%zz",
                           "velmora://h/%4", "velmora://[::g]/", "velmora://", "a\\b"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Uri::parse(text), UriSyntaxException);
  }
}

TEST(Uri, AsciiFormEscapesOctetsAboveUsAscii) {
  EXPECT_EQ(Uri::parse("https://h/\xc3\xa9t\xc3\xa9?q=\xe2\x82\xac").asciiForm(), "https://h/%C3%A9t%C3%A9?q=%E2%82%AC");
}

// What the kept set refuses is escaped octet by octet, and decoding gives the text back.
TEST(Uri, PercentEncodingEscapesWhatTheKeptSetRefuses) {
  const auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"abc123", "abc123"}, {"a b/c", "a%20b%2Fc"}, {"J\xc3\xb6rg \xd0\x96", "J%C3%B6rg%20%D0%96"}, {"%", "%25"}, {"\x7f\xff", "%7F%FF"},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(app::uri::percentEncode(text, alnum), encoded) << text;
    EXPECT_EQ(app::uri::percentDecodeLenient(encoded), text) << encoded;
  }
}

TEST(DebugInfo, KeepsSchemeHostPortAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"velmora://me:secret@host:8080/open/x?attempt_token=abc#frag", "velmora://host:8080/open/x"},
      {"velmora://tool/a%2Fb", "velmora://tool/a/b"},
      {"velmora://tool/a%25b%20c", "velmora://tool/a%25b%20c"},
      {"VELMORA://Tool", "VELMORA://Tool"},
      {"velmora://a_b/p?q", "velmora:/p"},
      {"/bare/path", "/bare/path"},
      {"velmora://[::1]/x", "velmora://[::1]/x"},
  };
  for (const auto& [text, loggable] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DebugInfoFuncs::debugInfo(Uri::parse(text)), loggable);
  }
  EXPECT_THROW(DebugInfoFuncs::debugInfo(Uri::parse("velmora:x")), UriSyntaxException);
}

TEST(QueryGrammar, SplitsTrimsDecodesAndMergesNamesInAnyCase) {
  const auto query = QueryParameters::parse(" Tool = a+b & =x&&flag&tool=c%20d&na+me%2B=v&x=1=2");
  ASSERT_EQ(query.entries().size(), 4u);
  EXPECT_EQ(query.entries()[0], (QueryParameters::Entry{"Tool", {"a b", "c d"}}));
  EXPECT_EQ(query.entries()[1], (QueryParameters::Entry{"flag", {}}));
  EXPECT_EQ(query.entries()[2], (QueryParameters::Entry{"na+me+", {"v"}}));
  EXPECT_EQ(query.entries()[3], (QueryParameters::Entry{"x", {"1=2"}}));
  EXPECT_EQ(query.get("TOOL"), "a b");
  EXPECT_FALSE(query.get("flag"));

  const QueryMap map = UriParsingFuncs::getQueryParameters(Uri::parse("velmora://tool?Tool=1&tool=2"));
  ASSERT_NE(UriParsingFuncs::find(map, "Tool"), nullptr);
  EXPECT_EQ(*UriParsingFuncs::find(map, "Tool"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(UriParsingFuncs::find(map, "tool"), nullptr);
}

TEST(QueryGrammar, ReadsOnlyTheFirstThousandPieces) {
  std::string raw;
  for (int i = 0; i < 1005; ++i) raw += "p" + std::to_string(i) + "=v&";
  const auto query = QueryParameters::parse(raw);
  EXPECT_EQ(query.entries().size(), 1000u);
  EXPECT_TRUE(query.get("p999"));
  EXPECT_FALSE(query.get("p1000"));
}

TEST(QueryGrammar, MalformedEscapesFailWithTheirTexts) {
  const std::pair<const char*, const char*> cases[] = {{"a=%zz", "Wrong HEX escape: %zz"},
                                                       {"a=b%4", "Incomplete trailing HEX escape: %4"},
                                                       {"%g1=x", "Wrong HEX escape: %g1"}};
  for (const auto& [raw, prefix] : cases) {
    try {
      QueryParameters::parse(raw);
      ADD_FAILURE() << raw;
    } catch (const UrlDecodeException& e) {
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace app::uri
