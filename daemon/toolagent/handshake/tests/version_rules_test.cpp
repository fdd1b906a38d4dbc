// The version rules: the numeric comparison of version texts, snapshots and deprecated numbers.
#include "daemon/toolagent/handshake/version_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace app::daemon::agent::handshake;
using Funcs = AgentVersionCheckerFuncs;

AgentHandshakeVersionNumber V(std::optional<std::string> text, int32_t number = 0) { return {number, "20231108", std::move(text)}; }

TEST(AgentVersionRules, AgainstAnExpectedVersionText) {
  struct Case {
    std::optional<std::string> actual;
    bool atLeast;
    bool exact;
  };
  const std::string hex(64, 'a');
  const std::vector<Case> cases = {
      {"3.11.0.89454", true, true},
      {"3.12.0.1", true, false},
      {"4", true, false},
      {"3.11.0.89453", false, false},
      {"3.11.0", false, false},
      {"3.11.0.89454.1", true, false},
      {"3.11.00.89454", true, false},
      {"3.11.0-89454", true, false},
      {"3.11.0.89454-beta", false, false},
      {"3.12 beta", false, false},
      {"3.12 ", true, false},
      {"3.12.", true, false},
      {"3.11.0.2147483648", false, false},
      {std::nullopt, false, false},
      {hex, false, false},
      {"\u0663.\u0661\u0662", true, false},          // Arabic-Indic digits count with their values: 3.12
      {"3.12.\u00a0", true, false},                  // a piece of no-break spaces only is dropped
  };
  const AgentHandshakeVersionNumber expected = V("3.11.0.89454");
  for (const auto& c : cases) {
    const auto actual = V(c.actual);
    EXPECT_EQ(checker::AtLeast{false}.isCompatible(expected, actual), c.atLeast) << c.actual.value_or("null");
    EXPECT_EQ(checker::Exact{}.isCompatible(expected, actual), c.exact) << c.actual.value_or("null");
  }
  EXPECT_TRUE(checker::Exact{}.isCompatible(expected, AgentHandshakeVersionNumber{0, "other date", "3.11.0.89454"}));
  EXPECT_TRUE(checker::AtLeast{false}.isCompatible(V(std::nullopt), V(std::nullopt)));
  EXPECT_TRUE(checker::Exact{}.isCompatible(V(std::nullopt), V(std::nullopt)));
  EXPECT_FALSE(checker::AtLeast{false}.isCompatible(V(std::nullopt), V("5")));
}

TEST(AgentVersionRules, Snapshots) {
  const std::string lower(64, 'c'), digits(64, '7');
  EXPECT_TRUE(checker::AtLeast{true}.isCompatible(V("99.0"), V(lower)));
  EXPECT_FALSE(checker::AtLeast{false}.isCompatible(V("99.0"), V(lower)));
  EXPECT_TRUE(Funcs::isSnapshotLike(V(digits)));
  EXPECT_FALSE(checker::AtLeast{false}.isCompatible(V("3.11"), V(digits)));  // one piece, too big for 32 bits
  for (const std::string& text : {std::string(64, 'C'), std::string(63, 'c'), std::string(65, 'c'), " " + std::string(64, 'c')}) {
    EXPECT_FALSE(Funcs::isSnapshotLike(V(text))) << text;
  }
  EXPECT_FALSE(Funcs::isSnapshotLike(V(lower, 1)));
  // The allowance looks at the actual version only: an expected hash is met by the same text alone.
  EXPECT_FALSE(checker::AtLeast{true}.isCompatible(V(lower), V("3.11")));
}

TEST(AgentVersionRules, DeprecatedNumbersFailBeforeAnyComparison) {
  struct Case {
    int32_t expected;
    int32_t actual;
    const char* message;
  };
  for (const Case& c : {Case{0, 7, "Found deprecated version number 7"}, Case{3, 5, "Found deprecated version number 3"},
                        Case{0, -1, "Found deprecated version number -1"}}) {
    for (const AgentVersionChecker& rule : {AgentVersionChecker(checker::Exact{}), AgentVersionChecker(checker::AtLeast{true})}) {
      try {
        IsCompatible(rule, V("1", c.expected), V("1", c.actual));
        ADD_FAILURE() << c.message;
      } catch (const quill::util::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST(AgentVersionRules, ComponentsAndComparison) {
  EXPECT_EQ(Funcs::componentsOrNull(""), std::nullopt);
  EXPECT_EQ(Funcs::componentsOrNull("..."), std::nullopt);
  EXPECT_EQ(Funcs::componentsOrNull("007"), (std::vector<int32_t>{7}));
  EXPECT_EQ(Funcs::componentsOrNull("1(2)3_4;5:6/7,8+9~10 11\t12"), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(Funcs::componentsOrNull("2147483647"), (std::vector<int32_t>{2147483647}));
  EXPECT_EQ(Funcs::componentsOrNull("1.x"), std::nullopt);
  EXPECT_EQ(Funcs::compareNumericVersion("...", ""), std::nullopt);
  EXPECT_EQ(Funcs::compareNumericVersion("1.2", "1.2.0"), -1);
  EXPECT_EQ(Funcs::compareNumericVersion("1.10", "1.9"), 1);
  EXPECT_EQ(Funcs::compareNumericVersion("2", "2"), 0);
  EXPECT_TRUE(Funcs::isAtLeastVersion(V("..."), V("...")));
  EXPECT_FALSE(Funcs::isAtLeastVersion(V("..."), V("..")));
  EXPECT_EQ(quill::records::ValueText(checker::AtLeast{true}), "AtLeast(isSnapshotAllowed=true)");
  EXPECT_EQ(quill::records::ValueText(AgentHandshakeVersionProvider{V("1"), V(std::nullopt, 2)}),
            "AgentHandshakeVersionProvider(version=AgentHandshakeVersionNumber(number=0, date=20231108, agentVersion=1), "
            "minimalVersion=AgentHandshakeVersionNumber(number=2, date=20231108, agentVersion=null))");
}

}  // namespace
