// The account services end to end in one process: scoped tokens joined by value, the organisation
// token, and logout and base-URL changes with revocation.

#include "daemon/auth/authn/request_types.h"
#include "daemon/auth/authn/tests/account_fixture.h"
#include "daemon/auth/oauth/ext.h"

#include <future>

namespace {

using namespace app::daemon::auth::authn;
using namespace app::daemon::auth::authn::testing;

TEST(ScopedTokens, EqualRequestsInAnyScopeOrderMakeOneExchange) {
  FakeCloud cloud;
  RecordLogs();
  const auto recorder = std::make_shared<SignallingRecorder>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(recorder);
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    co_await s.user->login(false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first exchange is held until the second caller has joined it; a second exchange is let
    // through at once and told on the channel, so that a missing join fails instead of hanging.
    auto seen = std::make_shared<std::atomic<int>>(0);
    cloud.setHook([released, seen, recorder](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.path != "/token" || !r.parameters.count("grant_type") || r.parameters.at("grant_type") != "switch_audience") return std::nullopt;
      if (++*seen == 1) {
        released.wait();
      } else {
        recorder->debug.TrySend("another exchange");
      }
      return std::nullopt;
    });
    const rt::Scope here = co_await rt::CurrentScope();
    const std::vector<std::string> ba{"b", "a"};
    const std::vector<std::string> ab{"a", "b"};
    const auto first = here.Async([&]() -> Task<std::optional<AccessTokenPtr>> {
      co_return co_await AccountFuncs::requestGlobalUserToken("aud-x", ba);
    });
    // Once the exchange is at the token endpoint (the second POST after the code's), join it.
    EXPECT_TRUE(std::async([&cloud] { return cloud.awaitCount("POST", "/token", 2); }).get());
    const auto second = here.Async(
        [&]() -> Task<std::optional<AccessTokenPtr>> {
          co_return co_await AccountFuncs::requestGlobalUserToken("aud-x", ab);
        },
        rt::LaunchOptions(rt::Start::kUndispatched));
    // Released before the join, the first could end and retract its request first.
    std::string line;
    do {
      line = co_await recorder->debug.Receive();
    } while (!line.ends_with("' joined") && line != "another exchange");
    EXPECT_THAT(line, StartsWith("Global user token request '"));
    release.set_value();
    const auto a = co_await first.Await();
    const auto b = co_await second.Await();
    CO_ASSERT(a && b);
    EXPECT_EQ((*a)->value, (*b)->value);
    size_t exchanges = 0;
    for (const auto& r : cloud.requestsTo("/token")) {
      if (r.parameters.at("grant_type") == "switch_audience") {
        ++exchanges;
        EXPECT_EQ(r.parameters.count("scope"), 0u);
        EXPECT_EQ(r.parameters.at("audience"), "aud-x");
      }
    }
    EXPECT_EQ(exchanges, 1u);
  });
  handle.close();
}

TEST(ScopedTokens, NobodySignedInGivesNoTokenAndNoTraffic) {
  FakeCloud cloud;
  WithAccountServices(cloud, [&](const Services&) -> Task<void> {
    cloud.clearRequests();
    const std::vector<std::string> none;
    EXPECT_FALSE(co_await AccountFuncs::requestGlobalUserToken("aud", none));
    EXPECT_FALSE(co_await AccountFuncs::requestOrgUserToken("o", "w", "aud", none));
    EXPECT_TRUE(cloud.requests().empty());
  });
}

TEST(ScopedTokens, TheOrganisationTokenSendsTheUsersInfoJwt) {
  FakeCloud cloud;
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    co_await s.user->login(false);
    const std::vector<std::string> scope{"s"};
    const auto token = co_await AccountFuncs::requestOrgUserToken("org-1", "ws-1", "aud-o", scope);
    CO_ASSERT(token);
    EXPECT_THAT((*token)->value, StartsWith("scoped-aud-o-"));
    const auto exchange = cloud.requestsTo("/token").back();
    EXPECT_EQ(exchange.parameters.at("orgs_user_info"), "org-users-info-jwt");
    EXPECT_EQ(exchange.parameters.at("org_id"), "org-1");
    EXPECT_EQ(exchange.parameters.at("workspace_id"), "ws-1");
    // The users' information token is cached while it is valid.
    co_await AccountFuncs::requestOrgUserToken("org-1", "ws-2", "aud-o", scope);
    EXPECT_EQ(cloud.count("GET", "/orgs-user-info"), 1u);
  });
}

TEST(Logout, RevokesTheRefreshTokenThenTheAccessToken) {
  FakeCloud cloud;
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    co_await s.user->login(false);
    const auto tokens = co_await CurrentTokens();
    // A secret deleted before its writer ran never reaches the keychain, so nothing would be removed.
    const std::string stored = co_await NextTokenWrite(s);
    EXPECT_THAT(stored, StartsWith("AuthN user-1 {"));
    co_await AccountFuncs::logout(*s.provider);
    EXPECT_FALSE(co_await AuthnFuncs::currentUserInfo());
    const auto revoked = cloud.requestsTo("/revoke");
    CO_ASSERT((revoked.size()) == (2u));
    EXPECT_EQ(revoked[0].parameters.at("token_type_hint"), "refresh_token");
    EXPECT_EQ(revoked[0].parameters.at("token"), tokens->refreshToken);
    EXPECT_EQ(revoked[1].parameters.at("token_type_hint"), "access_token");
    EXPECT_EQ(revoked[1].parameters.at("token"), tokens->accessToken->value);
    // The keychain entry goes with the secret.
    std::string removal;
    do {
      removal = co_await NextTokenWrite(s);
    } while (removal != "AuthN user-1 ");
    // A second logout has nobody to sign out.
    co_await AccountFuncs::logout(*s.provider);
    EXPECT_EQ(cloud.requestsTo("/revoke").size(), 2u);
  });
}

TEST(BaseUrl, AChangeSignsOutAndRevokesInTheBackground) {
  FakeCloud cloud;
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    EXPECT_EQ(co_await s.skerry->getBaseUrl(), cloud.baseUrl());
    co_await s.user->login(false);
    // The same text changes nothing.
    co_await s.skerry->setBaseUrl(cloud.baseUrl());
    EXPECT_TRUE(co_await AuthnFuncs::currentUserInfo());
    co_await s.skerry->setBaseUrl(cloud.baseUrl() + "/");
    EXPECT_EQ(co_await s.skerry->getBaseUrl(), cloud.baseUrl() + "/");
    EXPECT_FALSE(co_await AuthnFuncs::currentUserInfo());
    EXPECT_TRUE(SkerryConfig::current()->environmentOrNull() == nullptr);
    EXPECT_TRUE(std::async([&] { return cloud.awaitCount("POST", "/revoke", 2); }).get());
    std::exception_ptr refused;
    try {
      co_await s.skerry->setBaseUrl("https://user:pw@skerry.example");
    } catch (...) {
      refused = std::current_exception();
    }
    EXPECT_EQ(MessageOf(refused), "SKERRY base URL must not contain userinfo in 'https://****@skerry.example'");
  });
}

}  // namespace
