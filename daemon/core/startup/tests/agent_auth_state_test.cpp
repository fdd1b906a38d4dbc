// The tool agent's account state over the account services and the stand-in cloud.

#include "daemon/auth/authn/tests/account_fixture.h"
#include "daemon/auth/oauth/jose.h"
#include "daemon/core/startup/agent_auth_state.h"

#include <gmock/gmock.h>

namespace {

using namespace app::daemon::auth::authn::testing;
using app::daemon::startup::AgentAuthLoggedIn;
using app::daemon::startup::AgentAuthLoggedOut;
using app::daemon::startup::AgentAuthStateFuncs;
using quill::runtime::Task;

TEST(AgentAuthState, LoggedOutThenTheAccountWithTheEarlierExpiry) {
  FakeCloud cloud;
  // The access token outlives the ID token, whose "exp" is an hour from now.
  cloud.setExpiresIn(7200);
  cloud.setClaimsEditor([](app::daemon::auth::testing::Json& claims) { claims.erase("velmora_account_login"); });
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    const rt::Context kernel = co_await rt::CurrentContext();
    const auto before = co_await AgentAuthStateFuncs::currentAgentAuthState(kernel);
    EXPECT_TRUE(std::holds_alternative<AgentAuthLoggedOut>(before));
    co_await s.user->login(false);
    const auto after = co_await AgentAuthStateFuncs::currentAgentAuthState(kernel);
    const auto* in = std::get_if<AgentAuthLoggedIn>(&after);
    if (!in) {
      ADD_FAILURE() << "not logged in";
      co_return;
    }
    EXPECT_EQ(in->account.id, "user-1");
    EXPECT_EQ(in->account.fullName, "Ada Lovelace");
    EXPECT_EQ(in->account.velmoraAccountLogin, "ada@example.com");
    EXPECT_EQ(in->token.header, "Bearer " + in->token.idToken);
    EXPECT_THAT(in->token.accessToken, ::testing::StartsWith("access-"));
    const auto payload = in->token.idToken.substr(in->token.idToken.find('.') + 1);
    const auto claims = nlohmann::json::parse(app::daemon::auth::oauth::base64UrlDecode(payload.substr(0, payload.find('.'))));
    EXPECT_EQ(in->token.expiresAtEpochSeconds, claims["exp"].get<int64_t>());
  });
}

}  // namespace
