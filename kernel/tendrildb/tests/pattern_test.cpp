/*
 * Checks the 64-bit hashes that link a query to the datoms that concern it. The hash tests rebuild
 * the expected numbers by hand from a multiplier chain and three flag bits that record which of
 * entity, attribute and value are present. After them P supplies the expected hashes, first for
 * the list one datom yields under various schemas, then for the single hash a query yields. Two
 * tests join both sides: the hash of a read has to appear in the list of a datom that the read
 * would find.
 */
#include "kernel/tendrildb/pattern.h"

#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tendrildb;
using std::nullopt;

// The top three bits flag the components present: entity in the sign bit, attribute in bit 62,
// value in bit 61. The rest of the hash must not leak into them, or patterns of different shapes
// could collide.
constexpr int64_t kE = INT64_MIN;
constexpr int64_t kA = int64_t{1} << 62;
constexpr int64_t kV = int64_t{1} << 61;

const EID kEid = (1 << 28) | 1;
const Attribute kAttr((6 << 20) | 5);

int64_t Wrap(uint64_t h) { return static_cast<int64_t>(h); }

TEST(PatternHash, ConstantsPerNumberOfComponents) {
  struct Case {
    const char* name;
    int64_t actual;
    int64_t expected;
  };
  const uint64_t e = static_cast<uint64_t>(int64_t{kEid});
  const uint64_t a = static_cast<uint64_t>(int64_t{kAttr.attr});
  // Goes through int64_t so that -7 is sign-extended. As a uint64_t it is 2^64 - 7, with the top
  // bits set.
  const uint64_t v = static_cast<uint64_t>(int64_t{-7});
  // The chain starts at 1 and runs in uint64_t, where overflow wraps. One component is added with
  // no multiplier, two use 1572869 (also written 0x180005), three use 1021. For the value alone, 1
  // + (-7) = -6 has its upper bits set, so the entity and attribute flags must be cleared.
  const Case cases[] = {
      {"e", Pattern::patternHash(kEid, nullopt, nullopt), Wrap(1 + e) | kE},
      {"a", Pattern::patternHash(nullopt, kAttr, nullopt), Wrap(1 + a) | kA},
      {"v", Pattern::patternHash(nullopt, nullopt, Value(-7)), Wrap((1 + v) & ~uint64_t(kE) & ~uint64_t(kA)) | kV},
      {"ea", Pattern::patternHash(kEid, kAttr, nullopt), Wrap(((1 * 1572869 + e) * 1572869 + a) & ~uint64_t(kV)) | kE | kA},
      {"av", Pattern::patternHash(nullopt, kAttr, Value(-7)),
       Wrap(((1 * 0x180005 + a) * 0x180005 + v) & ~uint64_t(kE)) | kA | kV},
      {"eav", Pattern::patternHash(kEid, kAttr, Value(-7)), Wrap(((1 * 1021 + e) * 1021 + a) * 1021 + v) | kE | kA | kV},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  EXPECT_EQ(Pattern::patternHash(kEid, nullopt, nullopt), (int64_t{1} + kEid) | kE);
  EXPECT_LT(Pattern::patternHash(kEid, nullopt, nullopt), 0);
  EXPECT_EQ(Pattern::patternHash(nullopt, kAttr, nullopt), (int64_t{1} + kAttr.attr) | kA);
}

TEST(PatternHash, ValuesHashByTheirValueHash) {
  // The string contributes 97 * 31 + 98 = 3105, which makes 3106 below the flag.
  EXPECT_EQ(Pattern::patternHash(nullopt, nullopt, Value("ab")), (1 + 97 * 31 + 98) | kV);
  EXPECT_EQ(Pattern::patternHash(nullopt, nullopt, Value(true)), (1 + 1231) | kV);
  // The integer width does not enter the hash: 5 as int64_t and as int give the same pattern.
  EXPECT_EQ(Pattern::patternHash(nullopt, nullopt, Value(int64_t{5})), Pattern::patternHash(nullopt, nullopt, Value(5)));
}

TEST(PatternHash, SameNumberInDifferentPositionsDiffers) {
  const int32_t n = 77;
  // Each sum is 1 + 77 = 78, so only the flag bit keeps the three apart.
  const auto e = Pattern::patternHash(n, nullopt, nullopt);
  const auto a = Pattern::patternHash(nullopt, Attribute(n), nullopt);
  const auto v = Pattern::patternHash(nullopt, nullopt, Value(n));
  EXPECT_NE(e, a);
  EXPECT_NE(a, v);
  EXPECT_NE(e, v);
}

TEST(PatternHash, NoComponentIsImpossible) {
  // Caught by hand because the message is checked too, which EXPECT_THROW cannot do.
  try {
    Pattern::patternHash(nullopt, nullopt, nullopt);
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "impossible");
  }
  EXPECT_THROW(patternHash(IndexQuery(query::All{})), quill::util::IllegalStateException);
}

auto P(std::optional<EID> e, std::optional<Attribute> a, std::optional<Value> v) {
  return Pattern::patternHash(e, a, v);
}

TEST(PatternHashes, RowsBySchema) {
  const EID e = 11;
  const Value v(99);
  struct Case {
    const char* name;
    int32_t schema;
    std::vector<PatternHash> expected;
  };
  // Returns the attribute along with the hashes because the schema is part of the attribute's
  // number, so the expected rows must be hashed with that same attribute.
  auto expect = [&](int32_t schema) {
    const Attribute a = Attribute::Make(3, Schema(schema));
    return std::make_pair(a, Pattern::patternHashes(e, a, v));
  };
  {
    auto [a, got] = expect(0);  // cardinality one
    EXPECT_EQ(got, (std::vector<PatternHash>{P(e, a, nullopt), P(e, nullopt, nullopt), P(nullopt, a, nullopt)}));
  }
  {
    auto [a, got] = expect(Schema::kMany);
    EXPECT_EQ(got, (std::vector<PatternHash>{P(e, a, v), P(e, a, nullopt), P(e, nullopt, nullopt),
                                             P(nullopt, a, nullopt)}));
  }
  {
    auto [a, got] = expect(Schema::kRef);
    // Of the schemas tested here, only the reference adds the pattern with the value alone, the
    // one RefsTo reads.
    EXPECT_EQ(got, (std::vector<PatternHash>{P(e, a, v), P(nullopt, a, v), P(nullopt, nullopt, v),
                                             P(e, a, nullopt), P(e, nullopt, nullopt), P(nullopt, a, nullopt)}));
  }
  // kMany adds nothing to kUnique, since the full pattern is already in the list.
  for (int32_t schema : {Schema::kIndexed, Schema::kUnique, Schema::kUnique | Schema::kMany}) {
    auto [a, got] = expect(schema);
    EXPECT_EQ(got, (std::vector<PatternHash>{P(e, a, v), P(nullopt, a, v), P(e, a, nullopt),
                                             P(e, nullopt, nullopt), P(nullopt, a, nullopt)}));
  }
}

TEST(PatternHashes, EveryReferenceDatomReachesRefsToReadsOfItsTarget) {
  const EID target = (2 << 28) | 4;
  const PatternHash read = patternHash(IndexQuery(query::RefsTo{target}));
  EXPECT_EQ(read, P(nullopt, nullopt, Value(target)));
  for (int32_t schema : {Schema::kRef, Schema::kRef | Schema::kMany, Schema::kRef | Schema::kIndexed,
                         Schema::kRef | Schema::kUnique, Schema::kRef | Schema::kUnique | Schema::kMany}) {
    const auto got = Pattern::patternHashes(9, Attribute::Make(3, Schema(schema)), Value(target));
    EXPECT_NE(std::find(got.begin(), got.end(), read), got.end()) << schema;
    EXPECT_LE(got.size(), 6u);
  }
  // A change to the target's own datoms does not look like a reference to it.
  const auto own = Pattern::patternHashes(target, Attribute::Make(3, Schema(0)), Value(1));
  // Here target is the entity, so its number carries the entity flag and not the value flag that
  // RefsTo looks for.
  EXPECT_EQ(std::find(own.begin(), own.end(), read), own.end());
}

TEST(QueryPatterns, FixThePositionsTheQueryReads) {
  const Attribute one = Attribute::Make(3, Schema(0));
  const Attribute many = Attribute::Make(3, Schema(Schema::kMany));
  const Value v("x");
  struct Case {
    IndexQuery query;
    PatternHash expected;
  };
  // The extra arguments of Column, GetOne and LookupUnique do not enter the hash. Contains drops
  // its value for a single-valued attribute, because such a datom yields no full pattern to match.
  const Case cases[] = {
      {query::Column{one, {1}}, P(nullopt, one, nullopt)},
      {query::Entity{5}, P(5, nullopt, nullopt)},
      {query::GetMany{5, one}, P(5, one, nullopt)},
      {query::GetOne{5, one, true}, P(5, one, nullopt)},
      {query::GetOne{5, one, false}, P(5, one, nullopt)},
      {query::LookupMany{one, v}, P(nullopt, one, v)},
      {query::LookupUnique{one, v, {2}}, P(nullopt, one, v)},
      {query::RefsTo{5}, P(nullopt, nullopt, Value(5))},
      {query::Contains{5, one, v}, P(5, one, nullopt)},
      {query::Contains{5, many, v}, P(5, many, v)},
  };
  for (const auto& c : cases) EXPECT_EQ(patternHash(c.query), c.expected) << ToString(c.query);
  // Contains on a single-valued attribute is matched by the datom's (e, a, -) pattern.
  const auto datom = Pattern::patternHashes(5, one, v);
  EXPECT_NE(std::find(datom.begin(), datom.end(), patternHash(IndexQuery(query::Contains{5, one, v}))), datom.end());
}

}  // namespace
