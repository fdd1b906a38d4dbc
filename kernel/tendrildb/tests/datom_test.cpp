#include "kernel/base/record.h"
#include "kernel/tendrildb/datom.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/index_query.h"

#include <gtest/gtest.h>

namespace {

using namespace tendrildb;
using quill::records::RecordHash;
using quill::records::RecordText;
using namespace std::string_literals;

const Attribute kAttr = Attribute::Make(5, Schema(6));

int32_t Combine(std::initializer_list<int32_t> fields) {
  uint32_t h = 0;
  bool first = true;
  for (int32_t f : fields) {
    h = first ? static_cast<uint32_t>(f) : 31 * h + static_cast<uint32_t>(f);
    first = false;
  }
  return static_cast<int32_t>(h);
}

TEST(Values, KindsCompareHashAndPrintApart) {
  struct Case {
    Value value;
    int32_t hash;
    const char* text;
  };
  const int64_t big = (int64_t{3} << 32) | 5;
  const Case cases[] = {
      {Value(7), 7, "7"},
      {Value(int64_t{7}), 7, "7"},
      {Value(big), 3 ^ 5, "12884901893"},
      {Value(true), 1231, "true"},
      {Value(false), 1237, "false"},
      {Value("ab"), 97 * 31 + 98, "ab"},
      {Value(""), 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.Hash(), c.hash) << c.text;
    EXPECT_EQ(c.value.Text(), c.text);
  }
  EXPECT_NE(Value(7), Value(int64_t{7}));
  EXPECT_EQ(Value("x"), Value(std::string("x")));
  EXPECT_EQ(Value(7).AsInt(), 7);
  EXPECT_FALSE(Value(int64_t{7}).AsInt().has_value());
  EXPECT_THROW(Value("7").Int(), quill::util::TypeErrorException);
}

// Texts are kept inline or shared by their length; either way a text value is its characters: it equals,
// hashes, prints and reads as any other value of the same text, and differs from one of other text.
TEST(Values, TextsOfEveryLengthAreTheirCharacters) {
  const std::string lengths[] = {"", "fifteen-chars.."s, "sixteen-chars..."s, std::string(300, 'q')};
  for (const std::string& text : lengths) {
    const Value value(text);
    const Value copy = value;  // shares a long text
    const Value fromChars(text.c_str());
    EXPECT_EQ(value, fromChars) << text;
    EXPECT_EQ(copy, value) << text;
    EXPECT_EQ(value.Hash(), Value(std::string(text)).Hash()) << text;
    EXPECT_EQ(value.Hash(), quill::records::ValueHash(text)) << text;
    EXPECT_EQ(value.Text(), text);
    ASSERT_NE(copy.Get<std::string>(), nullptr) << text;
    EXPECT_EQ(*copy.Get<std::string>(), text);
    if (!text.empty()) {
      std::string other = text;
      other.back() = '!';
      EXPECT_NE(value, Value(other)) << text;
    }
    EXPECT_NE(value, Value(text + "x")) << text;
  }
}

TEST(Datoms, TextFormAndHash) {
  const Datom d{42, kAttr, Value("v"), -3, true};
  EXPECT_EQ(ToString(d), "Datom[42, Attribute(attr=" + std::to_string(kAttr.attr) + "), v, -3, true]");
  EXPECT_EQ(QuillHash(d), Combine({42, kAttr.attr, Value("v").Hash(), static_cast<int32_t>(-3 ^ -1), 1231}));
  Datom retracted = d;
  retracted.added = false;
  EXPECT_NE(d, retracted);
  EXPECT_NE(QuillHash(d), QuillHash(retracted));
  EXPECT_EQ(DatomFuncs::eav(d), (EAV{42, kAttr, Value("v")}));
}

TEST(Datoms, ProjectionRecordsPrintAndHashByTheirFields) {
  const std::string a = "Attribute(attr=" + std::to_string(kAttr.attr) + ")";
  EXPECT_EQ(RecordText(EAV{1, kAttr, Value(2)}), "EAV(eid=1, attr=" + a + ", value=2)");
  EXPECT_EQ(RecordText(EAVa{1, kAttr, Value(2), false}), "EAVa(eid=1, attr=" + a + ", value=2, added=false)");
  EXPECT_EQ(RecordText(EAT{1, kAttr, 9}), "EAT(e=1, a=" + a + ", t=9)");
  EXPECT_EQ(RecordText(Versioned{Value("x"), 9}), "Versioned(x=x, tx=9)");
  EXPECT_EQ(RecordText(Versioned{std::nullopt, 9}), "Versioned(x=null, tx=9)");
  EXPECT_EQ(RecordText(VersionedEID{3, 9}), "VersionedEID(eid=3, tx=9)");
  EXPECT_EQ(RecordText(ReduceDecision{true}), "ReduceDecision(continueReduce=true)");

  EXPECT_EQ(RecordHash(EAT{1, kAttr, int64_t{1} << 32}), Combine({1, kAttr.attr, 1}));
  EXPECT_EQ(RecordHash(Versioned{std::nullopt, 9}), Combine({0, 9}));
  EXPECT_EQ(RecordHash(VersionedEID{3, 9}), Combine({3, 9}));
  EXPECT_EQ(RecordHash(ReduceDecision{false}), 1237);
  EXPECT_EQ(RecordHash(EAVa{1, kAttr, Value(2), true}), Combine({1, kAttr.attr, 2, 1231}));
}

TEST(IndexQueries, TextFormListsKindAndFields) {
  const std::string a = "Attribute(attr=" + std::to_string(kAttr.attr) + ")";
  struct Case {
    IndexQuery query;
    std::string text;
  };
  const Case cases[] = {
      {query::Column{kAttr}, "Column(attribute=" + a + ", partitions=[0, 1, 2, 3, 4])"},
      {query::Entity{7}, "Entity(eid=7)"},
      {query::GetMany{7, kAttr}, "GetMany(eid=7, attribute=" + a + ")"},
      {query::GetOne{7, kAttr, true}, "GetOne(eid=7, attribute=" + a + ", throwIfNoEntity=true)"},
      {query::LookupMany{kAttr, Value("v"), {1}}, "LookupMany(attribute=" + a + ", value=v, partitions=[1])"},
      {query::LookupUnique{kAttr, Value(3)}, "LookupUnique(attribute=" + a + ", value=3, partitions=[0, 1, 2, 3, 4])"},
      {query::RefsTo{7}, "RefsTo(eid=7, partitions=[0, 1, 2, 3, 4])"},
      {query::Contains{7, kAttr, Value(false)}, "Contains(eid=7, attribute=" + a + ", value=false)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.query), c.text);
  EXPECT_EQ(IndexQuery(query::GetOne{7, kAttr, true}), IndexQuery(query::GetOne{7, kAttr, true}));
  EXPECT_NE(IndexQuery(query::GetOne{7, kAttr, true}), IndexQuery(query::GetOne{7, kAttr, false}));
  EXPECT_NE(IndexQuery(query::Entity{7}), IndexQuery(query::RefsTo{7, {}}));
}

TEST(Errors, FixedMessages) {
  EXPECT_EQ(std::string(OutOfDbContext().what())
                .rfind("Free entities require context db to be used. Open transaction with db.tx or setup db to read "
                       "with asOf(db).\n\n",
                       0),
            0u);
  EXPECT_STREQ(OutOfMutableDbContext().what(),
               "Free entities require mutable context db to be updated. Open transaction with db.tx or setup db to "
               "read with asOf(db)");
  EXPECT_STREQ(TxValidationException("x").what(), "x");
}

}  // namespace
