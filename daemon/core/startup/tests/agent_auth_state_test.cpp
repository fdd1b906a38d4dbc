// The tool agent's account state over the account services and the stand-in cloud.

#include "daemon/auth/authn/tests/account_fixture.h"
#include "daemon/auth/oauth/jose.h"
#include "daemon/core/startup/agent_auth_state.h"

#include <gmock/gmock.h>

namespace {

using namespace app::daemon::auth::authn::testing;
using app::daemon::startup::AgentAuthStateFuncs;
namespace ws = app::daemon::agent::endpoints::authn::shared::ws;
using quill::runtime::Task;

TEST(AgentAuthState, LoggedOutThenTheAccountWithTheEarlierExpiry) {
  FakeCloud cloud;
  // The access token outlives the ID token, whose "exp" is an hour from now.
  cloud.setExpiresIn(7200);
  cloud.setClaimsEditor([](app::daemon::auth::testing::Json& claims) { claims.erase("velmora_account_login"); });
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    const rt::Context kernel = co_await rt::CurrentContext();
    const auto before = co_await AgentAuthStateFuncs::currentAgentAuthState(kernel);
    EXPECT_TRUE(std::holds_alternative<ws::LoggedOut>(before));
    co_await s.user->login(false);
    const auto after = co_await AgentAuthStateFuncs::currentAgentAuthState(kernel);
    const auto* in = std::get_if<ws::LoggedIn>(&after);
    if (!in) {
      ADD_FAILURE() << "not logged in";
      co_return;
    }
    EXPECT_EQ(in->account.id, "user-1");
    EXPECT_EQ(in->account.fullName, "Ada Lovelace");
    EXPECT_EQ(in->account.velmoraAccountLogin, "ada@example.com");
    if (!in->token.idToken || !in->token.accessToken) {
      ADD_FAILURE() << "no ID or access token";
      co_return;
    }
    const std::string idToken = in->token.idToken->value;
    EXPECT_EQ(in->token.header.value, "Bearer " + idToken);
    EXPECT_THAT(in->token.accessToken->value, ::testing::StartsWith("access-"));
    // No text form of the state shows a token.
    const std::string text = quill::records::ValueText(after);
    EXPECT_EQ(text.find(idToken), std::string::npos) << text;
    EXPECT_EQ(text.find(in->token.accessToken->value), std::string::npos) << text;
    const auto payload = idToken.substr(idToken.find('.') + 1);
    const auto claims = nlohmann::json::parse(app::daemon::auth::oauth::base64UrlDecode(payload.substr(0, payload.find('.'))));
    EXPECT_EQ(in->token.expiresAtEpochSeconds, std::optional<int64_t>(claims["exp"].get<int64_t>()));
  });
}

}  // namespace
