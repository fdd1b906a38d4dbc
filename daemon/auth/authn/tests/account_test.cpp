// The account services end to end in one process: sign-in through the stand-in browser and the
// loopback callback, tokens in the keychain and refresh outcomes.

#include "daemon/auth/authn/request_types.h"
#include "daemon/auth/authn/tests/account_fixture.h"
#include "daemon/auth/oauth/ext.h"

#include <future>

namespace {

using namespace app::daemon::auth::authn;
using namespace app::daemon::auth::authn::testing;

// Runs one whole sign-in with a recorder as the global log delegate, then reads the log once the
// services are down, so messages from their shutdown are covered too.
TEST(SignIn, BrowserFlowStoresTheTokensInTheKeychainOnly) {
  FakeCloud cloud;
  const auto recorder = RecordLogs();
  // Set before the services start so that the flow is recorded from its first message.
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(recorder);
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    const AuthNUserInfo info = co_await s.user->login(false);
    EXPECT_EQ(info.name(), "Ada Lovelace");
    EXPECT_EQ(info.userId(), "user-1");
    // login has already returned here, but openUri put the URL on an unlimited channel before
    // following it, so it is still there to receive.
    const std::string opened = co_await s.browser->opened.Receive();
    EXPECT_THAT(opened, StartsWith(cloud.baseUrl() + "/authorize?"));
    EXPECT_THAT(opened, HasSubstr("code_challenge_method=S256"));
    // The write can come later than the login's answer; this suspends until it arrives and skips
    // writes for other services.
    const std::string stored = co_await NextTokenWrite(s);
    EXPECT_THAT(stored, StartsWith("AuthN user-1 {"));
    EXPECT_THAT(stored, HasSubstr("\"refreshToken\":\"refresh-"));

    // Signed in: an unforced login answers at once.
    const auto again = co_await s.user->login(false);
    EXPECT_EQ(again.email(), "ada@example.com");
    EXPECT_EQ(cloud.count("GET", "/authorize"), 1u);
    const auto token = cloud.requestsTo("/token");
    CO_ASSERT((token.size()) == (1u));
    EXPECT_EQ(token[0].parameters.at("grant_type"), "authorization_code");
    // The port differs from run to run, so only the text before and after it is checked.
    EXPECT_THAT(token[0].parameters.at("redirect_uri"), StartsWith("http://localhost:"));
    EXPECT_THAT(token[0].parameters.at("redirect_uri"), HasSubstr("/callback/authn"));
    // The loop retracts the request once its handler is over.
    std::function<bool()> gone = [] { return AuthNLoginRequest::type().all().empty(); };
    co_await app::keychain::awaitDatabase(gone);
  });
  handle.close();
  for (const auto& message : recorder->messages(app::logger::Level::DEBUG)) {
    EXPECT_THAT(message, Not(HasSubstr("access-"))) << message;
    EXPECT_THAT(message, Not(HasSubstr("refresh-"))) << message;
    EXPECT_THAT(message, Not(HasSubstr("code-"))) << message;
  }
  // Shows that the recorder did receive this login's messages; the loop above would also pass on
  // an empty recorder.
  EXPECT_THAT(recorder->messages(app::logger::Level::INFO), ::testing::Contains(StartsWith("Login request '")));
}

TEST(SignIn, ConcurrentLoginsShareOneBrowserFlow) {
  FakeCloud cloud;
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    // Must precede the login: openUri copies the gate when it is called, so a later hold() would
    // not stop a browser already on its way.
    s.browser->hold();
    const rt::Scope here = co_await rt::CurrentScope();
    // Both logins are forced. An unforced second one could be answered from a finished sign-in,
    // and the single authorization would then prove no joining.
    const auto first = here.Async([&]() -> Task<AuthNUserInfo> { co_return co_await s.user->login(true); });
    co_await s.browser->opened.Receive();
    // The second caller joins the request that waits for the browser.
    const auto second = here.Async([&]() -> Task<AuthNUserInfo> { co_return co_await s.user->login(true); },
                                   rt::LaunchOptions(rt::Start::kUndispatched));
    // Released only after the second login has started; released earlier, the first flow could
    // finish and the second would open its own.
    s.browser->release();
    EXPECT_EQ((co_await first.Await()).userId(), "user-1");
    EXPECT_EQ((co_await second.Await()).userId(), "user-1");
    EXPECT_EQ(cloud.count("GET", "/authorize"), 1u);
    EXPECT_EQ(cloud.count("POST", "/token"), 1u);
  });
}

TEST(SignIn, ACancelledCallerStopsTheCallbackServer) {
  FakeCloud cloud;
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    // Never released in this test: no code can arrive, and the browser's task stays at the gate
    // until WithAccountServices cancels the scope it runs in.
    s.browser->hold();
    const rt::Scope here = co_await rt::CurrentScope();
    const auto login = here.Async([&]() -> Task<AuthNUserInfo> { co_return co_await s.user->login(false); });
    // Once the URL is out, the login is waiting for its callback, so the cancellation below hits
    // it mid-flow and not before it began.
    const std::string opened = co_await s.browser->opened.Receive();
    co_await rt::CancelAndJoin(login.job());
    // The request is gone with its caller, and nothing was stored.
    std::function<bool()> gone = [] { return AuthNLoginRequest::type().all().empty(); };
    co_await app::keychain::awaitDatabase(gone);
    EXPECT_FALSE(co_await AuthnFuncs::currentUserInfo());
    EXPECT_EQ(cloud.count("POST", "/token"), 0u);
  });
}

// Each case signs in with short-lived tokens, sets its hook and asks for the logged-in user, which
// forces a refresh. The tokens before and after tell whether they were replaced, dropped or kept.
TEST(Refresh, Outcomes) {
  const struct {
    const char* name;
    // A reply replaces the cloud's own; nullopt leaves the request to the cloud, so a sign-out
    // case spoils the refresh grant alone.
    std::function<std::optional<FakeReply>(const FakeRequest&)> hook;
    const char* outcome;  // "new", "signed out", or the start of the failure
  } cases[] = {
      {"200", nullptr, "new"},
      {"token endpoint 400",
       [](const FakeRequest& r) -> std::optional<FakeReply> {
         // The path is tested first because at() throws when a request has no such parameter.
         if (r.path == "/token" && r.parameters.at("grant_type") == "refresh_token") return FakeReply{400, "application/json", "{}"};
         return std::nullopt;
       },
       "signed out"},
      {"token endpoint 401",
       [](const FakeRequest& r) -> std::optional<FakeReply> {
         if (r.path == "/token" && r.parameters.at("grant_type") == "refresh_token") return FakeReply{401, "application/json", "{}"};
         return std::nullopt;
       },
       "signed out"},
      {"token endpoint 500",
       [](const FakeRequest& r) -> std::optional<FakeReply> {
         // Unlike 400 and 401, a server error says nothing about the refresh token: the call fails
         // and the user stays signed in.
         if (r.path == "/token" && r.parameters.at("grant_type") == "refresh_token") return FakeReply{500, "text/plain", "down"};
         return std::nullopt;
       },
       "Token request POST "},
      {"metadata 401",
       [](const FakeRequest& r) -> std::optional<FakeReply> {
         // The same 401 that signs out at the token endpoint is only a failure here, and the
         // stored tokens survive it.
         if (r.path.starts_with("/.well-known/")) return FakeReply{401, "text/plain", "no"};
         return std::nullopt;
       },
       "Well known request GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
      co_await SignInWithShortTokens(cloud, s);
      const auto before = co_await CurrentTokens();
      // Set only after the sign-in, which needs the metadata and the token endpoint itself.
      cloud.setHook(c.hook);
      std::exception_ptr failure;
      std::optional<std::string> refreshed;
      try {
        std::function<Task<std::optional<std::string>>(AuthNUserPtr, OidcTokens)> block =
            [](AuthNUserPtr, OidcTokens tokens) -> Task<std::optional<std::string>> { co_return tokens.refreshToken; };
        // The block returns the refresh token it was handed, so the result shows which tokens a
        // caller gets; it stays empty when the refresh signs the user out.
        refreshed = co_await AuthNUser::withLoggedInUser<std::string>(block);
      } catch (...) {
        // Kept for later because C++ forbids co_await inside a handler, and the tokens must still
        // be read after a failure.
        failure = std::current_exception();
      }
      const auto after = co_await CurrentTokens();
      const std::string outcome = c.outcome;
      if (outcome == "new") {
        EXPECT_EQ(failure, nullptr);
        CO_ASSERT(refreshed && after);
        EXPECT_NE(*refreshed, before->refreshToken);
        // The token handed to the block is also the one now stored, so the next refresh will not
        // send the replaced one.
        EXPECT_EQ(after->refreshToken, *refreshed);
      } else if (outcome == "signed out") {
        EXPECT_EQ(failure, nullptr);
        EXPECT_FALSE(refreshed);
        EXPECT_FALSE(after);
      } else {
        CO_ASSERT((failure) != (nullptr));
        EXPECT_THAT(MessageOf(failure), StartsWith(c.outcome));
        CO_ASSERT(after);
        EXPECT_EQ(after->refreshToken, before->refreshToken);
      }
    });
  }
}

}  // namespace
