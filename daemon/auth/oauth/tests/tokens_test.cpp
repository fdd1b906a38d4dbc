// The token records' stored JSON form, their identity equality, the masked text forms, and the
// expiry helpers with the 180-second margin on the OAuth clock.

#include "daemon/auth/oauth/ext.h"
#include "daemon/auth/oauth/tokens.h"
#include "kernel/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::auth::oauth;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;
namespace rt = quill::runtime;

const Instant kMidnight2030 = Instant(sys_days(year{2030} / January / 1));

OidcTokens Sample(std::optional<std::string> idToken) {
  return OidcTokens{makeAccessToken("the-access-secret", kMidnight2030), "the-refresh-secret",
                    Json{{"sub", "u1"}, {"email", "a@b.c"}}, std::move(idToken)};
}

TEST(TokenJson, ATokenSetWithoutIdTokenHasThreeMembersAndReadsBackEqualInValueOnly) {
  const OidcTokens written = Sample(std::nullopt);
  const Json json = oidcTokensJson(written);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "refreshToken", "claims"}));
  EXPECT_EQ(json["accessToken"]["expiresAt"], "2030-01-01T00:00:00Z");

  const OidcTokens back = oidcTokensFromJson(json);
  EXPECT_EQ(back.accessToken->value, "the-access-secret");
  EXPECT_EQ(back.accessToken->expiresAt, kMidnight2030);
  EXPECT_EQ(back.refreshToken, written.refreshToken);
  EXPECT_EQ(nlohmann::json(back.claims), nlohmann::json(written.claims));
  EXPECT_FALSE(back.idToken);
  // Access tokens compare by identity, so the copy read back is another token set.
  EXPECT_FALSE(back == written);
  EXPECT_TRUE(written == written);

  Json withNull = json;
  withNull["idToken"] = nullptr;
  EXPECT_FALSE(oidcTokensFromJson(withNull).idToken);
}

TEST(TokenJson, MissingRequiredMembersAreNamed) {
  Json json = oidcTokensJson(Sample("id"));
  json.erase("refreshToken");
  try {
    oidcTokensFromJson(json);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("refreshToken"));
  }
  // The keychain's reader refuses members the record does not declare.
  Json extra = oidcTokensJson(Sample("id"));
  extra["other"] = 1;
  EXPECT_ANY_THROW(OidcTokensSerializer().Deserialize(nlohmann::json(extra)));
}

TEST(InstantText, FractionDigitsAreTheFewestThatShowTheInstant) {
  const struct {
    nanoseconds after;
    const char* text;
  } cases[] = {{0ns, "2030-01-01T00:00:00Z"},
               {5ms, "2030-01-01T00:00:00.005Z"},
               {1us, "2030-01-01T00:00:00.000001Z"},
               {1ns, "2030-01-01T00:00:00.000000001Z"}};
  for (const auto& c : cases) {
    EXPECT_EQ(formatInstant(kMidnight2030 + c.after), c.text);
    EXPECT_EQ(parseInstant(c.text), kMidnight2030 + c.after);
  }
  EXPECT_EQ(parseInstant("2030-01-01T02:00:00+02:00"), kMidnight2030);
  EXPECT_ANY_THROW(parseInstant("2030-01-01 00:00:00"));
}

TEST(TokenText, NoTextFormShowsATokenValue) {
  const std::string text = Sample("the-id-secret").text();
  EXPECT_THAT(text, HasSubstr(R"({"sub":"u1","email":"a@b.c"})"));
  for (const char* secret : {"the-access-secret", "the-refresh-secret", "the-id-secret"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  EXPECT_EQ(makeAccessToken("x", kMidnight2030)->text(), "AccessToken");

  const OAuthTokenResponse answer{Json{{"access_token", "a-secret"}, {"token_type", "Bearer"}, {"expires_in", 60},
                                       {"refresh_token", "r-secret"}, {"id_token", "i-secret"}}};
  const std::string shown = answer.text();
  EXPECT_THAT(shown, HasSubstr("\"token_type\":\"Bearer\""));
  EXPECT_THAT(shown, HasSubstr("\"expires_in\":60"));
  for (const char* secret : {"a-secret", "r-secret", "i-secret"}) EXPECT_THAT(shown, Not(HasSubstr(secret)));
}

// Runs `check` in a task whose OAuth clock stands at `now`.
template <class F>
void AtClock(Instant now, F check) {
  const rt::Context clock(std::make_shared<OAuthClockElement>([now] { return now; }));
  rt::RunBlocking([&]() -> rt::Task<void> {
    co_await rt::WithContext(clock, [&]() -> rt::Task<void> {
      // A hop to another thread keeps the task's clock.
      co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), [&]() -> rt::Task<void> {
        check();
        co_return;
      });
    });
  });
}

TEST(Expiry, TheMarginIsOneHundredEightySeconds) {
  AtClock(kMidnight2030, [] {
    EXPECT_EQ(ExpiryFuncs::expiresIn(kMidnight2030 + 180s), 0ns);
    EXPECT_TRUE(ExpiryFuncs::isExpired(*makeAccessToken("a", kMidnight2030 + 180s)));
    EXPECT_EQ(ExpiryFuncs::expiresIn(kMidnight2030 + 181s), 1s);
    EXPECT_FALSE(ExpiryFuncs::isExpired(*makeAccessToken("a", kMidnight2030 + 181s)));
    EXPECT_EQ(ExpiryFuncs::expiresAt(3600s), kMidnight2030 + 3600s);
    // One hour of lifetime is reported as 3420 seconds.
    EXPECT_EQ(duration_cast<seconds>(ExpiryFuncs::expiresIn(ExpiryFuncs::expiresAt(3600s))).count(), 3420);
  });
}

TEST(Expiry, TheIdTokenExpiryComesFromAUsableExpClaim) {
  const int64_t exp = duration_cast<seconds>(kMidnight2030.time_since_epoch()).count() + 100;
  const struct {
    Json exp;
    bool hasIdToken;
    bool present;
  } cases[] = {{Json(exp), true, true},         {Json(std::to_string(exp)), true, true}, {Json(), true, false},
               {Json::object(), true, false},   {Json("soon"), true, false},             {Json(exp), false, false}};
  AtClock(kMidnight2030, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.exp.dump());
      OidcTokens tokens = Sample(c.hasIdToken ? std::optional<std::string>("id") : std::nullopt);
      tokens.claims["exp"] = c.exp;
      EXPECT_EQ(ExpiryFuncs::idTokenExpiresAt(tokens).has_value(), c.present);
      // 100 s ahead is inside the margin: expired when known, never otherwise.
      EXPECT_EQ(ExpiryFuncs::isIdTokenExpired(tokens), c.present);
    }
    OidcTokens without = Sample("id");
    EXPECT_FALSE(ExpiryFuncs::idTokenExpiresAt(without));
  });
}

TEST(BearerCheck, AcceptsBearerInAnyCaseAndNamesAnyOtherType) {
  EXPECT_NO_THROW(ExpiryFuncs::checkBearerToken(OAuthTokenResponse{Json{{"token_type", "bearer"}}}));
  EXPECT_NO_THROW(ExpiryFuncs::checkBearerToken(OAuthTokenResponse{Json{{"token_type", "BeArEr"}}}));
  try {
    ExpiryFuncs::checkBearerToken(OAuthTokenResponse{Json{{"token_type", "mac"}}});
    FAIL();
  } catch (const app::oauth::OAuthException& e) {
    EXPECT_STREQ(e.what(), "Unsupported token type. Expected: 'Bearer', got 'mac'");
  }
  try {
    ExpiryFuncs::checkBearerToken(OAuthTokenResponse{Json{{"access_token", "x"}}});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Missing required key 'token_type'"));
  }
}

}  // namespace
