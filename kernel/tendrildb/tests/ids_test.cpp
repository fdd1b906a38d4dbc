#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/base/tests/death_tests.h"
#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/impl/eid_gen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace tendrildb;
using impl::EidGen;
using quill::records::RecordText;

TEST(EntityIds, PartitionIsTheTopFourBitsReadUnsigned) {
  struct Case {
    EID eid;
    int32_t partition;
  };
  const Case cases[] = {
      {0, 0},          {268435455, 0},  {268435457, 1}, {(2 << 28) | 7, 2},
      {805306369, 3},  {1073741825, 4}, {0x50000001, 5}, {0x7FFFFFFF, 7},
      {INT32_MIN, 8},  {-1, 15},
  };
  for (const auto& c : cases) EXPECT_EQ(PartitionOf(c.eid), c.partition) << c.eid;
}

TEST(EntityIds, MakeEidPacksAndChecksBothParts) {
  EXPECT_EQ(MakeEid(1, 1), 268435457);
  EXPECT_EQ(MakeEid(4, 1), 1073741825);
  EXPECT_EQ(MakeEid(0, kSequenceLimit - 1), 268435455);
  EXPECT_THROW(MakeEid(5, 1), quill::util::IndexOutOfBoundsException);
  EXPECT_THROW(MakeEid(-1, 1), quill::util::IndexOutOfBoundsException);
  EXPECT_THROW(MakeEid(1, kSequenceLimit), quill::util::IllegalArgumentException);
  EXPECT_THROW(MakeEid(1, -1), quill::util::IllegalArgumentException);
}

TEST(EntityIds, AllPartsListsTheFivePartitionsInOrder) {
  EXPECT_EQ(AllParts(), (PartitionList{0, 1, 2, 3, 4}));
  EXPECT_EQ(&AllParts(), &AllParts());
}

TEST(SchemaWord, EachFlagHasItsBit) {
  struct Case {
    Schema schema;
    int32_t value;
  };
  const Case cases[] = {
      {Schema(Cardinality::One, false, false, false, false, false, false), 0},
      {Schema(Cardinality::Many, false, false, false, false, false, false), 1},
      {Schema(Cardinality::One, true, false, false, false, false, false), 2},
      {Schema(Cardinality::One, false, true, false, false, false, false), 4},
      {Schema(Cardinality::One, false, false, true, false, false, false), 8},
      {Schema(Cardinality::One, false, false, false, true, false, false), 16},
      {Schema(Cardinality::One, false, false, false, false, true, false), 32},
      {Schema(Cardinality::One, false, false, false, false, false, true), 64},
      {Schema(Cardinality::Many, true, true, true, true, true, true), 127},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schema.value, c.value);
  const Schema all(127);
  EXPECT_EQ(all.cardinality(), Cardinality::Many);
  EXPECT_TRUE(all.isRef() && all.indexed() && all.unique() && all.cascadeDelete() && all.cascadeDeleteBy() &&
              all.required());
  EXPECT_EQ(RecordText(all), "Schema(value=127)");
}

TEST(AttributeIds, CarryTheirSchemaInBits20To26) {
  const Attribute a = Attribute::Make(5, Schema(Cardinality::One, true, true, false, false, false, false));
  EXPECT_EQ(a.attr, (6 << 20) | 5);
  EXPECT_EQ(a.schema().value, 6);
  EXPECT_EQ(a.schema().cardinality(), Cardinality::One);
  EXPECT_TRUE(a.schema().isRef());
  EXPECT_TRUE(a.schema().indexed());
  EXPECT_FALSE(a.schema().unique() || a.schema().cascadeDelete() || a.schema().cascadeDeleteBy() ||
               a.schema().required());
  EXPECT_EQ(Attribute::fromEID(a.eid()), a);
  EXPECT_EQ(PartitionOf(a.eid()), SchemaPart);
  EXPECT_EQ(RecordText(a), "Attribute(attr=" + std::to_string((6 << 20) | 5) + ")");
  EXPECT_EQ(quill::records::RecordHash(a), a.attr);
  // The widest schema still leaves bits 27..31 clear.
  EXPECT_EQ(Attribute::Make(kAttributeIdLimit - 1, Schema(127)).attr, 0x07FFFFFF);
}

TEST(AttributeIds, RefuseIdsThatWouldSpillIntoTheSchema) {
  struct Case {
    int32_t memo;
    int32_t schema;
  };
  const Case refused[] = {{kAttributeIdLimit, 0}, {-1, 0}, {INT32_MAX, 0}, {1, 128}, {1, -1}};
  for (const auto& c : refused) {
    try {
      Attribute::Make(c.memo, Schema(c.schema));
      ADD_FAILURE() << c.memo << " " << c.schema;
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  try {
    Attribute::Make(kAttributeIdLimit, Schema(0));
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "attribute ident id 1048576 does not fit in 20 bits");
  }
}

// The counters are the process's: other tests of this program draw from them, so the first ids are
// read in a process of their own (the threadsafe style runs it as a fresh copy of the program).
TEST(EidGen, FirstFreshIdOfEachPartitionHasSequenceOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto firstTwoOfEachPartition = [] {
    bool expected = true;
    for (int32_t p = 1; p < kPartitionCount; ++p) {
      const EID first = EidGen::freshEID(p);
      const EID second = EidGen::freshEID(p);
      if (first != (p << 28) + 1 || second != (p << 28) + 2) {
        std::fprintf(stderr, "partition %d drew %d and %d first\n", p, first, second);
        expected = false;
      }
    }
    std::exit(expected ? 0 : 1);
  };
  const quill::testing::DeathTestCaptureFolder capture;
  if (capture.refusal()) GTEST_SKIP() << *capture.refusal();
  EXPECT_EXIT(firstTwoOfEachPartition(), ::testing::ExitedWithCode(0), "");
}

TEST(EidGen, PartitionOutsideZeroToFourIsRefused) {
  EXPECT_THROW(EidGen::freshEID(5), quill::util::IndexOutOfBoundsException);
  EXPECT_THROW(EidGen::freshEID(-1), quill::util::IndexOutOfBoundsException);
}

TEST(EidGen, UsedUpSequenceIsRefused) {
  EXPECT_EQ(EidGen::sequenceAfter(2, kSequenceLimit - 2), kSequenceLimit - 1);
  try {
    EidGen::sequenceAfter(2, kSequenceLimit - 1);
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "partition 2 has handed out all of its 268435455 entity ids");
  }
}

TEST(EidGen, MemoizedIdsShareTheCounterOfTheirPartition) {
  const EID first = EidGen::memoizedEID(0, "test/first");
  const EID between = EidGen::freshEID(0);
  const EID second = EidGen::memoizedEID(0, "test/second");
  EXPECT_LT(first, between);
  EXPECT_LT(between, second);
  EXPECT_EQ(EidGen::memoizedEID(0, "test/first"), first);
  EXPECT_EQ(EidGen::freshEID(0), second + 1);  // the repeated request drew nothing
}

TEST(EidGen, ConcurrentRequestsForOneIdentGetOneId) {
  const EID before = EidGen::freshEID(0);
  std::vector<EID> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = EidGen::memoizedEID(0, "test/shared"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<EID>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(EidGen::freshEID(0), before + 2);
}

TEST(EidGen, ConcurrentFreshIdsAreDistinct) {
  std::vector<std::vector<EID>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(EidGen::freshEID(3));
    });
  }
  for (auto& t : threads) t.join();
  std::set<EID> all;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 4000u);
  // One unbroken run in partition 3: no id lost or drawn twice (earlier tests may have drawn some).
  EXPECT_EQ(*all.begin() >> 28, 3);
  EXPECT_EQ(*all.rbegin() - *all.begin(), 3999);
}

}  // namespace
