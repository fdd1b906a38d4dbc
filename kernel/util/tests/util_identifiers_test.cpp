#include "kernel/base/errors.h"
#include "kernel/util/random.h"
#include "kernel/util/uid.h"
#include "kernel/util/uitil_funcs.h"
#include "kernel/util/vector_clock.h"

#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quill::util {
namespace {

TEST(UidTest, FormatRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", false},
      {std::string(37, 'a'), false},
      {std::string(36, 'Z'), true},
      {"a b", false},
      {"a.b", false},
      {"a+b", false},
      {"a/b", false},
      {"a:b", false},  // the neighbours of the character ranges
      {"a@b", false},
      {"a[b", false},
      {"a`b", false},
      {"a{b", false},
      {std::string("a\0b", 3), false},
      {"\xC3\xA9t\xC3\xA9", false},  // non-ASCII letters
      {"abc\n", false},
      {"\nabc", false},
      {"-", true},
      {"_", true},
      {"Az09_-", true},
      {"0123456789abcdefghijklmnopqrstuvwxyz", true},
  };
  for (const Case& c : cases) EXPECT_EQ(UID::isUid(c.text), c.valid) << "'" << c.text << "'";
}

TEST(UidTest, FromStringKeepsTextAndCase) {
  const UID upper = UID::fromString("ABC");
  const UID lower = UID::fromString("abc");
  EXPECT_NE(upper, lower);
  EXPECT_EQ(upper, UID::fromString("ABC"));
  EXPECT_EQ(upper.toString(), "ABC");
  EXPECT_EQ(records::ValueText(lower), "abc");
  EXPECT_EQ(lower.hashCode(), records::TextHash("abc"));
  EXPECT_THAT([] { UID::fromString("not valid!"); },
              testing::ThrowsMessage<IllegalStateException>(testing::StrEq(
                  "Invalid UID format: \"not valid!\", UID is a random [A-Za-z0-9_-] string, case-sensitive, no more "
                  "than 36 characters long.")));
  const std::string longText(100, 'x');
  EXPECT_THAT([&] { UID::fromString(longText + " "); },
              testing::ThrowsMessage<IllegalStateException>(testing::HasSubstr("\"" + longText + " \"")));
  EXPECT_THROW(UID::fromString(""), IllegalStateException);
}

TEST(UidTest, RandomIdentifierEncoding) {
  std::array<uint8_t, 13> counting{};
  for (uint8_t i = 0; i < 13; ++i) counting[i] = i;
  std::array<uint8_t, 13> ones;
  ones.fill(0xFF);
  std::array<uint8_t, 13> zeros{};
  EXPECT_EQ(UID::encodeRandomBytes(counting), "000g40o40k30e209185g");
  EXPECT_EQ(UID::encodeRandomBytes(ones), std::string(20, 'v'));
  EXPECT_EQ(UID::encodeRandomBytes(zeros), std::string(20, '0'));
  // Only the first 100 bits count: the low 4 bits of the last byte are dropped.
  std::array<uint8_t, 13> lowBits{};
  lowBits[12] = 0x0F;
  EXPECT_EQ(UID::encodeRandomBytes(lowBits), std::string(20, '0'));
}

TEST(UidTest, RandomFromManyThreads) {
  std::vector<std::vector<UID>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(UID::random());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& out : drawn) {
    for (const UID& uid : out) {
      ASSERT_EQ(uid.id().size(), 20u);
      ASSERT_EQ(uid.id().find_first_not_of(UID::ALPHABET), std::string::npos);
      ASSERT_TRUE(UID::isUid(uid.id()));
      distinct.insert(uid.id());
    }
  }
  EXPECT_EQ(distinct.size(), 2000u);
}

TEST(UidTest, JsonIsABareString) {
  const UID uid = UID::fromString("client-1");
  EXPECT_EQ(nlohmann::json(uid).dump(), "\"client-1\"");
  EXPECT_EQ(nlohmann::json::parse("\"x_y\"").get<UID>(), UID::fromString("x_y"));
  EXPECT_THROW(nlohmann::json::parse("\"bad id\"").get<UID>(), IllegalStateException);
}

TEST(UidTest, SerializerWritesTheIdAsAPlainString) {
  const UID::Serializer serializer;
  EXPECT_EQ(serializer.GetDescriptor(), serialization::StringSerializer()->GetDescriptor());
  nlohmann::json written;
  serializer.Serialize(written, UID::fromString("Ab_9-z"));
  EXPECT_EQ(written, nlohmann::json("Ab_9-z"));
  EXPECT_EQ(serializer.Deserialize(nlohmann::json("Ab_9-z")), UID::fromString("Ab_9-z"));
  EXPECT_THAT([&] { serializer.Deserialize(nlohmann::json("a.b")); },
              testing::ThrowsMessage<IllegalStateException>(testing::StartsWith("Invalid UID format: \"a.b\"")));
  // A number is not a string: the string serializer refuses it before the format is checked.
  EXPECT_THROW(serializer.Deserialize(nlohmann::json(5)), nlohmann::json::type_error);
}

TEST(VectorClockTest, TickTextAndEquality) {
  const UID abc = UID::fromString("abc");
  const UID def = UID::fromString("def");
  const VectorClock once = VectorClock::EMPTY().tick(abc);
  EXPECT_EQ(once.toString(), "VectorClock(clock={abc=1})");
  EXPECT_EQ(VectorClock::EMPTY().toString(), "VectorClock(clock={})");
  EXPECT_EQ(VectorClock::EMPTY().clock().size(), 0);
  EXPECT_EQ(*once.tick(abc).clock().get(abc), 2);
  EXPECT_EQ(*once.clock().get(abc), 1);
  EXPECT_EQ(VectorClock::EMPTY().tick(abc).tick(def), VectorClock::EMPTY().tick(def).tick(abc));
  EXPECT_EQ(VectorClock::EMPTY().tick(abc).tick(def).hashCode(), VectorClock::EMPTY().tick(def).tick(abc).hashCode());
  EXPECT_NE(once, once.tick(abc));
}

TEST(UitilFuncsTest, UpdateCallsOnceAndLeavesTheInput) {
  const PersistentHashMap<std::string, int> empty;
  int calls = 0;
  const auto added = UitilFuncs::update(empty, std::string("k"), [&](const int* old) {
    ++calls;
    EXPECT_EQ(old, nullptr);
    return 7;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*added.get("k"), 7);
  EXPECT_TRUE(empty.isEmpty());
  const auto doubled = UitilFuncs::update(added, std::string("k"), [](const int* old) { return *old * 2; });
  EXPECT_EQ(*doubled.get("k"), 14);
  EXPECT_EQ(*added.get("k"), 7);
}

QUILL_DECLARE_ERROR(Outer, Error);
QUILL_DECLARE_ERROR(Middle, Error);
QUILL_DECLARE_ERROR(Special, Middle);

TEST(UitilFuncsTest, CauseOfTypeWalksFromTheFailureItself) {
  const auto deep = std::make_exception_ptr(Outer("top", std::make_exception_ptr(Outer("mid", std::make_exception_ptr(Special("root"))))));
  const Special* found = UitilFuncs::causeOfType<Special>(deep);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->what(), "root");
  EXPECT_STREQ(UitilFuncs::causeOfType<Middle>(deep)->what(), "root");  // a subclass counts
  EXPECT_STREQ(UitilFuncs::causeOfType<Outer>(deep)->what(), "top");
  EXPECT_EQ(UitilFuncs::causeOfType<Special>(std::make_exception_ptr(Outer("alone"))), nullptr);
}

TEST(DefaultRandomTest, FillsEveryByteCount) {
  for (size_t n : {0, 1, 7, 8, 9, 13, 64}) {
    std::vector<uint8_t> bytes(n + 1, 0xAB);
    DefaultRandom::nextBytes(std::span<uint8_t>(bytes.data(), n));
    EXPECT_EQ(bytes[n], 0xAB) << "wrote past " << n;
  }
  std::set<int64_t> seeds;
  for (int i = 0; i < 1000; ++i) seeds.insert(DefaultRandom::nextLong());
  EXPECT_EQ(seeds.size(), 1000u);
}

}  // namespace
}  // namespace quill::util
