#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

namespace demo {

enum class Color { Red, Green };
QUILL_RECORD_ENUM(Color, Red, Green)

struct Inner {
  int32_t id;
  bool operator==(const Inner&) const = default;
};
QUILL_RECORD(Inner, id)

struct Sample {
  int32_t small;
  int64_t big;
  bool flag;
  std::optional<std::string> label;
  std::vector<int32_t> items;
  Color color;
  Inner inner;
  double ratio;
  bool operator==(const Sample&) const = default;
};
QUILL_RECORD(Sample, small, big, flag, label, items, color, inner, ratio)

}  // namespace demo

namespace {

using quill::records::RecordHash;
using quill::records::RecordText;

TEST(Record, TextFormListsNameAndFields) {
  demo::Sample s{7, -2, true, std::nullopt, {1, 2}, demo::Color::Green, {3}, 1.0};
  EXPECT_EQ(RecordText(s),
            "Sample(small=7, big=-2, flag=true, label=null, items=[1, 2], color=Green, inner=Inner(id=3), ratio=1.0)");
  s.label = "x";
  s.ratio = 0.25;
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(),
            "Sample(small=7, big=-2, flag=true, label=x, items=[1, 2], color=Green, inner=Inner(id=3), ratio=0.25)");
  EXPECT_EQ(fmt::format("{}", demo::Inner{5}), "Inner(id=5)");
}

TEST(Record, HashFollowsThirtyOneRule) {
  struct Case {
    int32_t small;
    int64_t big;
    bool flag;
  };
  for (const Case c : {Case{0, 0, false}, Case{1, int64_t{1} << 32, true}, Case{-5, -1, false}}) {
    demo::Sample s{c.small, c.big, c.flag, std::nullopt, {}, demo::Color::Red, {9}, 0.0};
    const auto bits = static_cast<uint64_t>(c.big);
    uint32_t h = static_cast<uint32_t>(c.small);
    h = 31 * h + static_cast<uint32_t>(bits ^ (bits >> 32));
    h = 31 * h + (c.flag ? 1231u : 1237u);
    h = 31 * h + 0;   // absent label
    h = 31 * h + 1;   // empty list
    h = 31 * h + 0;   // Red
    h = 31 * h + 9;   // Inner(id=9)
    h = 31 * h + 0;   // 0.0
    EXPECT_EQ(RecordHash(s), static_cast<int32_t>(h));
  }
}

TEST(Record, TextHashCountsUtf16Units) {
  EXPECT_EQ(quill::records::TextHash(""), 0);
  EXPECT_EQ(quill::records::TextHash("a"), 97);
  EXPECT_EQ(quill::records::TextHash("ab"), 97 * 31 + 98);
  EXPECT_EQ(quill::records::TextHash("\xC3\xA9"), 0xE9);  // é is one unit
  // U+1F600 is the surrogate pair D83D DE00
  EXPECT_EQ(quill::records::TextHash("\xF0\x9F\x98\x80"), static_cast<int32_t>(0xD83Du * 31 + 0xDE00u));
}

TEST(Record, HasherWorksInUnorderedSets) {
  std::unordered_set<demo::Inner, quill::records::RecordHasher> set{{1}, {2}, {1}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Errors, CauseChainIsSearchedByKind) {
  using namespace quill::util;
  const auto root = std::make_exception_ptr(IllegalStateException("root"));
  const auto middle = std::make_exception_ptr(IllegalArgumentException("middle", root));
  const auto top = std::make_exception_ptr(Error("top", middle));
  ASSERT_NE(FindCause<IllegalStateException>(top), nullptr);
  EXPECT_STREQ(FindCause<IllegalStateException>(top)->what(), "root");
  EXPECT_STREQ(FindCause<IllegalArgumentException>(top)->what(), "middle");
  EXPECT_EQ(FindCause<NoSuchElementException>(top), nullptr);
  EXPECT_EQ(FindCause<IllegalStateException>(nullptr), nullptr);
  EXPECT_EQ(MessageOf(top), "top");
  EXPECT_FALSE(NoSuchElementException().message().has_value());
  EXPECT_STREQ(NoSuchElementException().what(), "");
}

}  // namespace

#include "kernel/base/editor.h"

namespace {
TEST(Editor, EveryConstructionIsANewToken) {
  quill::util::Editor a, b;
  const quill::util::Editor copy = a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, copy);
  EXPECT_LT(a.id(), b.id());
}
}  // namespace
