// UUID texts, version 7 ordering, instants and the typed ids' JSON and text forms.

#include "daemon/entities/ids/instant.h"
#include "daemon/entities/ids/typed_ids.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <deque>

namespace app::ids {
namespace {

TEST(Uuid, TextFormsReadAndWrite) {
  const Uuid id = Uuid::parse("0189ABCD-ef01-7234-8567-89abcdef0123");
  EXPECT_EQ(id.text(), "0189abcd-ef01-7234-8567-89abcdef0123");
  EXPECT_EQ(Uuid::parse("0189abcdef017234856789abcdef0123"), id);
  for (const char* bad : {"", "0189abcd-ef01-7234-8567-89abcdef012", "0189abcd_ef01-7234-8567-89abcdef0123",
                          "0189abcdef017234856789abcdef012g", "0189abcd-ef01-7234-8567-89abcdef01234"}) {
    EXPECT_THROW(Uuid::parse(bad), quill::util::IllegalArgumentException) << bad;
  }
}

TEST(Uuid, VersionSevenIdsCarryTheClockAndIncrease) {
  std::deque<int64_t> clock = {1000, 1000, 999, 1001};
  uint64_t random = 0;
  UuidV7Generator generator([&] { const auto t = clock.front(); clock.pop_front(); return t; }, [&] { return random++; });
  const Uuid a = generator.next(), b = generator.next(), c = generator.next(), d = generator.next();
  EXPECT_EQ(a.version(), 7);
  EXPECT_EQ(a.lsb() >> 62, 2u);          // the variant
  EXPECT_EQ(a.msb() >> 16, 1000u);       // the milliseconds
  EXPECT_LT(a, b);                       // same millisecond: the counter goes on
  EXPECT_LT(b, c);                       // the clock went back: still increasing
  EXPECT_EQ(c.msb() >> 16, 1000u);
  EXPECT_LT(c, d);
  EXPECT_EQ(d.msb() >> 16, 1001u);
}

TEST(Uuid, ACounterOverflowAdvancesTheMillisecond) {
  uint64_t random = 0x7FF;  // the highest fresh counter
  UuidV7Generator generator([] { return int64_t{5}; }, [&] { return random; });
  Uuid last = generator.next();
  for (int i = 0; i < 0x1000 - 0x7FF; ++i) {
    const Uuid next = generator.next();
    ASSERT_LT(last, next);
    last = next;
  }
  EXPECT_EQ(last.msb() >> 16, 6u);
  EXPECT_EQ(last.version(), 7);
}

TEST(Instant, IsoTextsAsTable) {
  struct Case {
    Instant instant;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1714557600, 120000000}, "2024-05-01T10:00:00.120Z"},
      {{1714557600, 123456000}, "2024-05-01T10:00:00.123456Z"},
      {{1714557600, 1}, "2024-05-01T10:00:00.000000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.instant.text(), c.text);
    EXPECT_EQ(Instant::parse(c.text), c.instant) << c.text;
  }
  EXPECT_EQ(Instant::parse("2024-05-01T10:00:00.12+00:00"), (Instant{1714557600, 120000000}));
  for (const char* bad : {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2024-02-30T00:00:00Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00+01:00"}) {
    EXPECT_THROW(Instant::parse(bad), quill::util::IllegalArgumentException) << bad;
  }
}

TEST(TypedIds, JsonAndTextForms) {
  const auto id = WorkspaceId::of(Uuid::parse("0189abcd-ef01-7234-8567-89abcdef0123"));
  EXPECT_EQ(id->Text(), "0189abcd-ef01-7234-8567-89abcdef0123");
  nlohmann::json out;
  UuidIdSerializer<WorkspaceIdTag>::instance()->Serialize(out, id);
  EXPECT_EQ(out, nlohmann::json::parse(R"({"value":"0189abcd-ef01-7234-8567-89abcdef0123"})"));
  const auto plain = UuidIdSerializer<WorkspaceIdTag>::instance()->Deserialize(
      nlohmann::json::parse(R"({"value":"0189abcdef017234856789abcdef0123"})"));
  EXPECT_TRUE(plain->Equals(*id));
  EXPECT_THROW(UuidIdSerializer<WorkspaceIdTag>::instance()->Deserialize(nlohmann::json::object()),
               quill::util::IllegalArgumentException);

  const auto local = ProviderId::of("local");
  EXPECT_EQ(local->Text(), "local");
  ProviderIdSerializer()->Serialize(out, local);
  EXPECT_EQ(out, nlohmann::json::parse(R"({"value":"local"})"));
  EXPECT_TRUE(ProviderIdSerializer()->Deserialize(out)->Equals(*local));
  EXPECT_FALSE(ProviderId::of("ssh")->Equals(*local));
}

}  // namespace
}  // namespace app::ids
