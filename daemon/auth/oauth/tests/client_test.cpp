// The OAuth client against the stand-in cloud on 127.0.0.1: the scope and the authorization URI,
// PKCE, the checks of token answers and ID tokens (a table of tokens the validation passes or
// refuses), the transport's failures and the wrapping of the operations' failures.

#include "applib/http/default_http_client.h"
#include "daemon/auth/oauth/client.h"
#include "daemon/auth/oauth/ext.h"
#include "daemon/auth/oauth/jose.h"
#include "daemon/auth/testing/fake_cloud.h"
#include "daemon/endpoints/runtime/server/call.h"
#include "kernel/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::auth::oauth;
using app::daemon::auth::testing::FakeCloud;
using app::daemon::auth::testing::FakeReply;
using app::daemon::auth::testing::FakeRequest;
using app::daemon::network::DefaultHttpClientProvider;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace rt = quill::runtime;
using namespace std::chrono_literals;

// Runs a coroutine lambda to its end on the default dispatcher and hands back its result or
// exception. As the test blocks meanwhile, the lambdas may capture its locals by reference.
template <class F>
auto RunTask(F body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

// Needs a pointer that holds an exception, since rethrowing a null one is undefined. Anything not
// derived from std::exception escapes to the test.
std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Null both for a failure without a cause and for one of a foreign type.
std::exception_ptr CauseOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const quill::util::Error& e) {
    return e.cause();
  } catch (...) {
    return nullptr;
  }
}

TEST(Scope, StandardValuesFirstAndNoDuplicates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ClientFuncs::scope({"org-service"}), (V{"openid", "offline_access", "org-service"}));
  EXPECT_EQ(ClientFuncs::scope({}), (V{"openid", "offline_access"}));
  // "openid" is already among the standard values and is dropped both times; only "profile" is
  // appended.
  EXPECT_EQ(ClientFuncs::scope({"openid", "profile", "openid"}), (V{"openid", "offline_access", "profile"}));
}

TEST(Pkce, TheS256ChallengeOfTheRfcExample) {
  // The verifier and challenge pair published in RFC 7636.
  EXPECT_EQ(PkceFuncs::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string a = PkceFuncs::newRandomValue();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, PkceFuncs::newRandomValue());
}

// The query is compared as an ordered list of pairs, so a parameter that is added, missing,
// repeated or moved fails the test.
TEST(AuthorizationUri, CarriesExactlyTheEightParameters) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string uri = ClientFuncs::authorizationUri("https://id.example/authorize", {"org-service"}, "the-state", verifier,
                                                        "http://localhost:53127/callback/authn");
  ASSERT_THAT(uri, StartsWith("https://id.example/authorize?"));
  const auto query = app::daemon::endpoints::runtime::server::ParseQuery(uri.substr(uri.find('?') + 1));
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(query, (P{{"response_type", "code"},
                      {"client_id", "velmorad"},
                      {"redirect_uri", "http://localhost:53127/callback/authn"},
                      {"scope", "openid offline_access org-service"},
                      {"state", "the-state"},
                      {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
                      {"code_challenge_method", "S256"},
                      {"prompt", "login"}}));
}

// GoogleTest builds a new fixture object for each test, so every test works with its own cloud and
// client provider.
class ClientTest : public ::testing::Test {
 protected:
  FakeCloud cloud;
  DefaultHttpClientProvider provider{"test"};

  // Reads the metadata from the cloud over HTTP, so the issuer and endpoints used in the tests are
  // the ones the cloud publishes itself.
  app::oauth::OAuthAuthorizationServerMetadata Metadata() {
    return RunTask([&]() -> rt::Task<app::oauth::OAuthAuthorizationServerMetadata> {
      auto client = provider.httpClient();
      co_return co_await app::oauth::oAuthAuthorizationServerMetadata(*client, cloud.baseUrl());
    });
  }

  // The outcome of reading a token answer whose ID token is `idToken`: the tokens or the failure.
  std::exception_ptr ReadAnswer(const std::string& accessToken, const std::string& idToken) {
    // Fetched outside the try block: a failed lookup then breaks the test and can't be mistaken
    // for the outcome of reading the answer.
    const auto metadata = Metadata();
    // The other members are well formed, so the outcome hangs on the ID token and on its match
    // with the access token.
    const OAuthTokenResponse answer{Json{{"access_token", accessToken}, {"token_type", "Bearer"}, {"expires_in", 3600},
                                         {"refresh_token", "r"}, {"id_token", idToken}}};
    try {
      RunTask([&]() -> rt::Task<void> {
        auto client = provider.httpClient();
        co_await OidcFuncs::oidcTokens(*client, metadata, answer);
      });
    } catch (...) {
      // The exception pointer keeps the failure alive after the handler ends, so the test can look
      // at its text and type later.
      return std::current_exception();
    }
    return nullptr;
  }
};

// One row of the validation table. The token is made by a function because signing needs the cloud
// of the running test; the claims come by value, so a row can edit them without touching another
// row.
struct IdTokenCase {
  const char* name;
  std::function<std::string(FakeCloud&, Json claims)> token;  // given valid claims for access token "at"
  const char* failure;  // empty: passes; else the start of the failure's text
  // Whether the failure is an OAuthException; not looked at for rows that pass.
  bool oauthException;
};

int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Edits the claims before signing, so the signature stays valid and only the check of the edited
// claim can refuse the token. The edit is captured by copy because the returned function outlives
// this call.
auto Rs256(std::function<void(Json&)> edit) {
  return [edit](FakeCloud& cloud, Json claims) {
    edit(claims);
    return cloud.signer().sign(claims, "RS256");
  };
}

// Each row changes one thing about a valid token. Rows about the kind of token or its claims
// expect an OAuthException; those about the header, the key, the signature or the access token
// hash expect another type. The time rows stay 30 s or more away from the 60 s skew, so a slow run
// doesn't tip them over.
TEST_F(ClientTest, IdTokenValidation) {
  const IdTokenCase cases[] = {
      {"valid RS256", Rs256([](Json&) {}), "", false},
      {"valid ES256", [](FakeCloud& c, Json claims) { return c.signer().sign(claims, "ES256"); }, "", false},
      {"iat 30 s ahead", Rs256([](Json& c) { c["iat"] = Now() + 30; }), "", false},
      {"iat 90 s ahead", Rs256([](Json& c) { c["iat"] = Now() + 90; }),
       "Login failed because the system clock is ahead of the server time.", true},
      {"expired 30 s ago", Rs256([](Json& c) { c["exp"] = Now() - 30; }), "", false},
      {"expired 2 min ago", Rs256([](Json& c) { c["exp"] = Now() - 120; }), "ID token validation failed: Expired JWT", true},
      {"audience among others", Rs256([](Json& c) { c["aud"] = Json::array({"other", "velmorad"}); }), "", false},
      {"audience without the client", Rs256([](Json& c) { c["aud"] = Json::array({"other"}); }),
       "ID token validation failed: Unexpected JWT audience: [other]", true},
      {"another issuer", Rs256([](Json& c) { c["iss"] = "https://evil.example"; }),
       "ID token validation failed: Unexpected JWT issuer: https://evil.example", true},
      {"no subject", Rs256([](Json& c) { c.erase("sub"); }), "ID token validation failed: Missing JWT subject (sub) claim", true},
      {"any nonce", Rs256([](Json& c) { c["nonce"] = "whatever"; }), "", false},
      {"no at_hash", Rs256([](Json& c) { c.erase("at_hash"); }), "", false},
      {"wrong at_hash", Rs256([](Json& c) { c["at_hash"] = "AAAA"; }), "Access token hash (at_hash) mismatch", false},
      {"alg none", [](FakeCloud&, Json claims) { return app::daemon::auth::testing::TestSigner::unsigned_(claims); },
       "Unsupported ID JWT. Expected: signed, got 'PlainJWT'", true},
      {"HS256 keyed with the RSA key", [](FakeCloud& c, Json claims) { return c.signer().signHs256WithRsaKey(claims); },
       "Signed JWT rejected: Another algorithm expected, or no matching key(s) found", false},
      {"RS256 on the EC key",
       [](FakeCloud& c, Json claims) { return c.signer().signWithHeader(Json{{"alg", "RS256"}, {"kid", "ec-1"}}, claims, "RS256"); },
       "Signed JWT rejected: Another algorithm expected, or no matching key(s) found", false},
      {"unknown kid", [](FakeCloud& c, Json claims) { return c.signer().sign(claims, "RS256", "rsa-9"); },
       "Signed JWT rejected: Another algorithm expected, or no matching key(s) found", false},
      {"DER ES256 signature", [](FakeCloud& c, Json claims) { return c.signer().signEs256Der(claims); },
       "Signed JWT rejected: Invalid signature", false},
      {"claims changed after signing",
       [](FakeCloud& c, Json claims) {
         // Header and signature are kept and only the middle part is replaced. The new claims are
         // still well formed, so nothing but the signature check can notice the change.
         const std::string token = c.signer().sign(claims, "RS256");
         claims["sub"] = "someone-else";
         const auto first = token.find('.');
         const auto second = token.find('.', first + 1);
         return token.substr(0, first + 1) + base64UrlEncode(claims.dump()) + token.substr(second);
       },
       "Signed JWT rejected: Invalid signature", false},
      {"typ other than JWT",
       [](FakeCloud& c, Json claims) { return c.signer().signWithHeader(Json{{"alg", "RS256"}, {"kid", "rsa-1"}, {"typ", "at+jwt"}}, claims, "RS256"); },
       "JOSE header typ (type) at+jwt not allowed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two "at" have to agree: the claims carry a hash of the access token, and with different
    // texts even the valid rows would fail on it.
    const std::exception_ptr failure = ReadAnswer("at", c.token(cloud, cloud.idTokenClaims("at")));
    if (!*c.failure) {
      // The streamed text is evaluated only when the expectation fails, so MessageOf isn't called
      // with a null pointer here.
      EXPECT_EQ(failure, nullptr) << MessageOf(failure);
      continue;
    }
    // Has to be an assertion that ends the test, because MessageOf below can't take a null
    // pointer.
    ASSERT_NE(failure, nullptr);
    EXPECT_THAT(MessageOf(failure), StartsWith(c.failure));
    bool isOAuth = false;
    // Rethrowing is how the type behind an exception pointer is found; the first handler also
    // matches classes derived from OAuthException.
    try {
      std::rethrow_exception(failure);
    } catch (const OAuthException&) {
      isOAuth = true;
    } catch (...) {
    }
    EXPECT_EQ(isOAuth, c.oauthException);
  }
}

TEST_F(ClientTest, AKeySetAnswered404IsAKeySetFailureNotAnOAuthException) {
  // Only the key set is replaced. An empty optional leaves a request to the cloud's own answer,
  // which the metadata lookup still needs.
  cloud.setHook([](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path == "/jwks") return FakeReply{404, "text/html", "<html>gone</html>"};
    return std::nullopt;
  });
  // The token itself is valid, so the key set is the one thing left that can fail.
  const std::exception_ptr failure = ReadAnswer("at", cloud.signer().sign(cloud.idTokenClaims("at")));
  EXPECT_THAT(MessageOf(failure), StartsWith("Couldn't parse remote JWK set: "));
  // BadJoseException doesn't derive from OAuthException, so this check covers both halves of the
  // test's name.
  EXPECT_THROW(std::rethrow_exception(failure), BadJoseException);
}

TEST_F(ClientTest, SigningAlgorithmsOfTheServerNeedOneOfRs256AndEs256) {
  // The metadata is written by hand with a single member, so the check runs without any request.
  auto metadata = [](Json algs) {
    return app::oauth::OAuthAuthorizationServerMetadata(Json{{"id_token_signing_alg_values_supported", algs}});
  };
  // One of the two algorithms is enough; the server needn't offer both.
  EXPECT_NO_THROW(JwtFuncs::validateIdTokenSigningAlgorithms(metadata(Json::array({"ES256"}))));
  try {
    JwtFuncs::validateIdTokenSigningAlgorithms(metadata(Json::array({"HS256"})));
    // Reached only if nothing was thrown. It records the failure and returns, so the handler below
    // doesn't swallow it.
    FAIL();
  } catch (const OAuthException& e) {
    EXPECT_STREQ(e.what(), "Unsupported 'id_token_signing_alg_values_supported'. Expected one of 'RS256, ES256', got 'HS256'");
  }
}

TEST_F(ClientTest, TokenEndpointRefusalsCarryStatusAndBody) {
  cloud.setHook([](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path != "/token") return std::nullopt;
    // The refresh token selects the refusal: "bad" gets a 400 with a JSON body, any other a 503
    // with an empty one.
    if (r.parameters.at("refresh_token") == "bad") return FakeReply{400, "application/json", R"({"error":"invalid_grant"})"};
    return FakeReply{503, "text/plain", ""};
  });
  const auto metadata = Metadata();
  const std::string endpoint = cloud.baseUrl() + "/token";
  struct Case {
    std::string token;
    int status;
    // The end of the expected message: a space, the status, a space and the body. An empty body
    // leaves the last space in place, as in " 503 ".
    std::string text;
  };
  for (const Case& c : {Case{"bad", 400, " 400 {\"error\":\"invalid_grant\"}"}, Case{"other", 503, " 503 "}}) {
    const std::string& token = c.token;
    const int status = c.status;
    const std::string& text = c.text;
    try {
      RunTask([&]() -> rt::Task<void> {
        auto client = provider.httpClient();
        co_await ClientFuncs::tokenRequest(*client, metadata, Grant::refreshToken(token), std::nullopt);
      });
      FAIL();
    } catch (const TokenEndpointException& e) {
      EXPECT_EQ(std::string(e.what()), "Token request POST " + endpoint + " failed" + text);
      // The status is also carried as a number, so callers can tell refusals apart without reading
      // the text.
      EXPECT_EQ(e.httpResponseCode(), status);
    }
  }
}

const std::vector<std::string> kExtra{"org-service"};

TEST_F(ClientTest, RefreshWrapsAllButOAuthFailures) {
  const auto metadata = Metadata();
  // A refusal passes unchanged.
  std::exception_ptr refused;
  try {
    RunTask([&]() -> rt::Task<void> {
      auto client = provider.httpClient();
      // No hook is set yet, so the cloud itself refuses this refresh token.
      co_await ClientFuncs::refresh(*client, cloud.baseUrl(), kExtra, std::string("unknown"));
    });
  } catch (...) {
    refused = std::current_exception();
  }
  // The text of the endpoint's refusal comes first, which shows that no wrapper was put around it.
  EXPECT_THAT(MessageOf(refused), StartsWith("Token request POST "));
  // An answer without a new refresh token is wrapped.
  cloud.setHook([&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path != "/token") return std::nullopt;
    // The answer lacks "refresh_token". Its ID token "x" is no JWT either, yet the cause expected
    // below names the missing key, so that has to be found first.
    return FakeReply{200, "application/json",
                     Json{{"access_token", "at"}, {"token_type", "Bearer"}, {"expires_in", 60}, {"id_token", "x"}}.dump()};
  });
  std::exception_ptr wrapped;
  try {
    RunTask([&]() -> rt::Task<void> {
      auto client = provider.httpClient();
      co_await ClientFuncs::refresh(*client, cloud.baseUrl(), kExtra, std::string("any"));
    });
  } catch (...) {
    wrapped = std::current_exception();
  }
  // The outer failure names only the issuer; the reason is kept as its cause.
  EXPECT_EQ(MessageOf(wrapped), "Failed to refresh token at '" + cloud.baseUrl() + "'");
  EXPECT_THAT(MessageOf(CauseOf(wrapped)), StartsWith("Missing required key 'refresh_token'"));
  // The last request is the one to look at, because the refused refresh before it went to the same
  // endpoint.
  const auto form = cloud.requestsTo("/token").back().parameters;
  EXPECT_EQ(form.at("scope"), "openid offline_access org-service");
  EXPECT_EQ(form.at("client_id"), "velmorad");
}

TEST_F(ClientTest, TheCustomGrantNeverSendsScope) {
  cloud.setHook([&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path != "/token") return std::nullopt;
    return FakeReply{200, "application/json", Json{{"access_token", "t"}, {"token_type", "Bearer"}, {"expires_in", 60}}.dump()};
  });
  const Parameters extra{{"audience", "aud-1"}};
  // Passed on purpose although the grant doesn't allow a scope: the values must not show up in the
  // body.
  const std::vector<std::string> scope{"a", "b"};
  RunTask([&]() -> rt::Task<void> {
    auto client = provider.httpClient();
    co_await ClientFuncs::tokenRequest(*client, cloud.baseUrl(), std::string("switch_audience"), extra, scope);
  });
  const auto request = cloud.requestsTo("/token").back();
  // Comparing the raw body fixes the order as well: the grant type, the extra parameters, then the
  // client id.
  EXPECT_EQ(request.body, "grant_type=switch_audience&audience=aud-1&client_id=velmorad");
}

TEST_F(ClientTest, Revocation) {
  auto metadata = Metadata();
  RunTask([&]() -> rt::Task<void> {
    auto client = provider.httpClient();
    co_await ClientFuncs::revokeRefreshToken(*client, metadata, std::string("r-1"));
    // The expiry is the epoch, so this token ran out long ago; the revocation request is expected
    // all the same.
    const auto accessToken = *makeAccessToken("a-1", Instant{});
    co_await ClientFuncs::revokeAccessToken(*client, metadata, accessToken);
  });
  const auto revoked = cloud.requestsTo("/revoke");
  // Ends the test on a wrong count, since the lines below index both requests.
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[0].body, "token=r-1&token_type_hint=refresh_token&client_id=velmorad");
  EXPECT_EQ(revoked[1].body, "token=a-1&token_type_hint=access_token&client_id=velmorad");

  Json withoutEndpoint = metadata.json();
  // The rest of the metadata stays, the issuer included, which the expected message names.
  withoutEndpoint.erase("revocation_endpoint");
  try {
    RunTask([&]() -> rt::Task<void> {
      auto client = provider.httpClient();
      co_await ClientFuncs::revokeRefreshToken(*client, app::oauth::OAuthAuthorizationServerMetadata(withoutEndpoint), std::string("r-1"));
    });
    FAIL();
  } catch (const OAuthException& e) {
    EXPECT_EQ(std::string(e.what()), "Discovery doc has no 'revocation_endpoint' for issuer '" + cloud.baseUrl() + "'");
  }
  // This hook answers every request, which works because the metadata was fetched earlier. A 204
  // without a body has to count as success, as any status from 200 to 299 does.
  cloud.setHook([](const FakeRequest&) -> std::optional<FakeReply> { return FakeReply{204, "", ""}; });
  EXPECT_NO_THROW(RunTask([&]() -> rt::Task<void> {
    auto client = provider.httpClient();
    co_await ClientFuncs::revokeRefreshToken(*client, metadata, std::string("r-2"));
  }));
}

}  // namespace
