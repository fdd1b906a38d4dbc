// The routing request of a link's query: tool lists with ranges, the half-open overall range, and the
// exact failures of malformed ranges.

#include "applib/json/json_fields.h"
#include "daemon/os/uri/routing_request.h"

#include <gtest/gtest.h>

namespace app::daemon::uri::handler {
namespace {

using Version = ProtocolRoutingRequest::Version;
using V = std::vector<int32_t>;

TEST(RoutingRequest, ReadsToolsRangesAndPlugins) {
  // Parameter names match in any case and the first match wins, so TOOL hides the later
  // tool=ignored. The semicolon splits the value into IU with a range and PC without one; the
  // comma splits the range into a lower bound 241, included, and an upper bound 242, excluded.
  const auto request = ProtocolRoutingRequest::parse("TOOL=IU:>=241,<242;PC&tool=ignored&Tool_Plugin=p:==1.2&tool_family=x");
  ASSERT_EQ(request.tools.size(), 2u);
  EXPECT_EQ(request.tools[0].id, "IU");
  EXPECT_EQ(request.tools[0].version, Version(V{241}, V{242}, true, false));
  EXPECT_EQ(request.tools[1], (ProtocolRoutingRequest::NameAndVersion{"PC", std::nullopt}));
  EXPECT_FALSE(request.version);
  ASSERT_EQ(request.plugins.size(), 1u);
  // "==" sets both bounds to the same included version.
  EXPECT_EQ(request.plugins[0].version, Version(V{1, 2}, V{1, 2}, true, true));
  // Parameters this parser has no use for remain readable in rawParameters; tool_family is one of
  // them.
  EXPECT_EQ(request.rawParameters.get("tool_family"), "x");
  EXPECT_EQ(request.tools[0].version->Text(), "Version(lower = 241, upper = 242, lowerInclusive = true, upperInclusive = false)");
}

TEST(RoutingRequest, TheOverallRangeIsHalfOpenAndDropsWhatItCannotRead) {
  struct Case {
    const char* query;
    std::optional<Version> version;
  };
  // A bound that is given but has no readable component becomes an empty list, which is not the
  // same as no bound: "abc" gives V{}. 9.99999999999 keeps only the 9, because the second
  // component does not fit in 32 bits. The flags stay true and false even when one side is
  // missing.
  const Case cases[] = {
      {"", std::nullopt},
      {"tool_max_version=242.5", Version(std::nullopt, V{242, 5}, true, false)},
      {"tool_min_version=241.abc", Version(V{241}, std::nullopt, true, false)},
      {"tool_min_version=abc&tool_max_version=9.99999999999", Version(V{}, V{9}, true, false)},
      {"tool_min_version", std::nullopt},  // no "=": no value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ProtocolRoutingRequest::parse(std::string(c.query)).version, c.version);
  }
  EXPECT_EQ(Version(V{1, 2}, std::nullopt, true, false).Text(),
            "Version(lower = 1, 2, upper = null, lowerInclusive = true, upperInclusive = false)");
  EXPECT_THROW(Version(std::nullopt, std::nullopt, true, true), quill::util::IllegalArgumentException);
}

TEST(RoutingRequest, ItemsAreSplitWithoutTrimming) {
  // Three items come out: " a " with its spaces, an empty id from the doubled semicolon, and b
  // with a range.
  const auto items = ProtocolRoutingRequestFuncs::parseNameAndVersionList(" a ;;b:>1.2");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, " a ");
  EXPECT_EQ(items[1].id, "");
  // ">" leaves the lower bound out of the range. The missing upper side keeps its flag at true,
  // which matters because equality compares the flags as well.
  EXPECT_EQ(items[2].version, Version(V{1, 2}, std::nullopt, false, true));
  // Only the first ":" separates: the rest belongs to the range, where it is no number.
  EXPECT_THROW(ProtocolRoutingRequestFuncs::parseNameAndVersionList("b:>1:2"), std::exception);
}

TEST(RoutingRequest, RangeComponentsKeepASignAfterTheFirstDigit) {
  EXPECT_EQ(ProtocolRoutingRequestFuncs::parseRoutingVersion("<=1.-2"), Version(std::nullopt, V{1, -2}, true, true));
  // The empty piece, the x and 2147483648, one above the 32-bit maximum, are dropped silently; the
  // 1 and the -7 remain. The range reader is strict and fails on such components.
  EXPECT_EQ(ProtocolRoutingRequestFuncs::parseSingleVersion("1..x.2147483648.-7"), (V{1, -7}));
}

TEST(RoutingRequest, MalformedRangesFailWithTheirTexts) {
  using app::libraries::ex::serialization::json::NumberFormatException;
  // The symbol is whatever stands before the first digit, so "241" has an empty one and ">= 241"
  // has one with a trailing space. "==" claims both sides: a later "<" finds the upper bound
  // taken, while "==" after "<" reports duplicate bounds.
  const std::pair<const char*, const char*> illegal[] = {
      {"241", "Bad comparison symbol '' in version specified '241'"},
      {">= 241", "Bad comparison symbol '>= ' in version specified '>= 241'"},
      {">=1,>=2", "Duplicate lower bound in version '>=1,>=2'"},
      {"==1,<2", "Duplicate upper bound in version '==1,<2'"},
      {"<2,==1", "Duplicate bounds in version '<2,==1'"},
  };
  for (const auto& [range, message] : illegal) {
    try {
      ProtocolRoutingRequestFuncs::parseRoutingVersion(range);
      ADD_FAILURE() << range;
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // A missing number, the empty piece after a trailing comma, an empty component and a value
  // beyond 32 bits fail as number errors, not as bad symbols.
  for (const char* range : {">=", ">=1,", ">=1..2", ">=99999999999"}) {
    EXPECT_THROW(ProtocolRoutingRequestFuncs::parseRoutingVersion(range), NumberFormatException) << range;
  }
  // The request parser passes both kinds of failure on to its caller instead of dropping the item.
  EXPECT_THROW(ProtocolRoutingRequest::parse("tool=IU:241"), quill::util::IllegalStateException);
  EXPECT_THROW(ProtocolRoutingRequest::parse("tool_plugin=p:>="), NumberFormatException);
}

}  // namespace
}  // namespace app::daemon::uri::handler
