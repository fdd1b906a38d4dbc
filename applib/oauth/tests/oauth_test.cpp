#include "applib/oauth/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "applib/http/default_http_client.h"
#include "applib/http/tests/test_server.h"
#include "applib/json/json_fields.h"
#include "kernel/runtime/scope.h"

namespace app::oauth {
namespace {

using daemon::network::testing::RecordedRequest;
using daemon::network::testing::Reply;
using daemon::network::testing::TestServer;
using quill::runtime::RunBlocking;
using quill::runtime::Task;
using ::testing::HasSubstr;

TEST(WellKnownUrlTest, PathIsInsertedAfterTheHost) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://auth.example", "oauth-authorization-server", "https://auth.example/.well-known/oauth-authorization-server"},
      {"https://auth.example/", "oauth-authorization-server", "https://auth.example/.well-known/oauth-authorization-server"},
      {"https://auth.example/realms/main/", "openid-configuration",
       "https://auth.example/.well-known/openid-configuration/realms/main"},
      {"https://u:p@auth.example:8443/a//b?x=1#f", "n", "https://u:p@auth.example:8443/.well-known/n/a//b?x=1#f"},
      {"https://auth.example/t%20x", "n", "https://auth.example/.well-known/n/t%20x"},
  };
  for (const auto& [issuer, name, expected] : cases) EXPECT_EQ(wellKnownUrl(issuer, name), expected) << issuer;
  EXPECT_THROW(wellKnownUrl("not a url", "n"), quill::util::IllegalArgumentException);
}

TEST(OAuthExceptionTest, MessageCarriesCodeAndBody) {
  EXPECT_STREQ(OAuthException("m").what(), "m");
  EXPECT_STREQ(OAuthException("m", nullptr, 404, "").what(), "m 404 ");
  EXPECT_STREQ(OAuthException("m", nullptr, 500, std::nullopt).what(), "m 500 <no body>");
  EXPECT_STREQ(OAuthException("m", nullptr, 400, "{\"error\":1}").what(), "m 400 {\"error\":1}");
}

TEST(MetadataViewTest, AccessorsReadTheDocument) {
  OAuthAuthorizationServerMetadata metadata(Json::parse(R"({"issuer":"i","authorization_endpoint":"a",
      "token_endpoint":"t","jwks_uri":"j","id_token_signing_alg_values_supported":["RS256","ES256"]})"));
  EXPECT_EQ(metadata.issuer(), "i");
  EXPECT_EQ(metadata.authorizationEndpoint(), "a");
  EXPECT_EQ(metadata.tokenEndpoint(), "t");
  EXPECT_EQ(metadata.jwksUri(), "j");
  EXPECT_EQ(metadata.revocationEndpoint(), std::nullopt);
  EXPECT_EQ(metadata.idTokenSigningAlgValuesSupported(), (std::vector<std::string>{"RS256", "ES256"}));
  // The document as received, members in their order, in compact form.
  EXPECT_EQ(metadata.toString(),
            R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j",)"
            R"("id_token_signing_alg_values_supported":["RS256","ES256"]})");
  OAuthAuthorizationServerMetadata empty(Json::object());
  EXPECT_THROW(empty.tokenEndpoint(), libraries::ex::serialization::json::SerializationException);
  OAuthAuthorizationServerMetadata wrongKind(Json::parse(R"({"id_token_signing_alg_values_supported":"RS256"})"));
  EXPECT_THROW(wrongKind.idTokenSigningAlgValuesSupported(), quill::util::IllegalArgumentException);
}

// A cloud account server whose documents the test chooses per path.
class MetadataTest : public ::testing::Test {
 protected:
  std::function<Reply(const RecordedRequest&)> route;
  TestServer server{[this](const RecordedRequest& request, size_t) { return route(request); }};
  std::unique_ptr<daemon::network::HttpClient> client = [] {
    auto settings = daemon::network::DefaultHttpClientProvider::defaultSettings("1.0.0");
    settings.trust = {nullptr, nullptr};
    settings.sleep = [](std::chrono::milliseconds, std::stop_token) {};
    return daemon::network::makeCurlHttpClient(settings);
  }();

  std::string issuer(const std::string& path = "/realms/main") { return server.url(path); }
  static std::string document(const std::string& issuer) {
    return Json{{"issuer", issuer}, {"authorization_endpoint", issuer + "/auth"}, {"token_endpoint", issuer + "/token"},
                {"jwks_uri", issuer + "/certs"}, {"id_token_signing_alg_values_supported", {"RS256"}}}
        .dump();
  }
  OAuthAuthorizationServerMetadata fetch(const std::string& expected) {
    return RunBlocking([&]() -> Task<OAuthAuthorizationServerMetadata> {
      co_return co_await oAuthAuthorizationServerMetadata(*client, expected);
    });
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(MetadataTest, FallsBackToOpenIdConfiguration) {
  const auto expected = issuer();
  route = [&](const RecordedRequest& request) {
    if (request.target == "/.well-known/openid-configuration/realms/main") return Reply{200, {}, document(expected)};
    return Reply{404, {}, "not here"};
  };
  const auto metadata = fetch(expected);
  EXPECT_EQ(metadata.tokenEndpoint(), expected + "/token");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/realms/main",
                                                 "GET /.well-known/openid-configuration/realms/main"}));
}

TEST_F(MetadataTest, FirstDocumentWinsAndQueryIsCarriedOver) {
  const auto expected = issuer("/t?tenant=1");
  route = [&](const RecordedRequest&) { return Reply{200, {}, document(expected)}; };
  EXPECT_EQ(fetch(expected).issuer(), expected);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/t?tenant=1"}));
}

TEST_F(MetadataTest, IssuerMustMatchExactly) {
  const auto expected = issuer();
  std::string served = expected + "/";
  route = [&](const RecordedRequest&) { return Reply{200, {}, document(served)}; };
  try {
    fetch(expected);
    FAIL();
  } catch (const OAuthException& e) {
    EXPECT_EQ(std::string(e.what()), "Issuer mismatch. Expected '" + expected + "', got '" + expected + "/'");
    EXPECT_EQ(e.httpResponseCode(), std::nullopt);
  }
  EXPECT_EQ(server.requests().size(), 1u);  // no second document after a mismatch

  route = [&](const RecordedRequest&) { return Reply{200, {}, R"({"issuer":null})"}; };
  try {
    fetch(expected);
    FAIL();
  } catch (const OAuthException& e) {
    EXPECT_THAT(e.what(), ::testing::EndsWith("got 'null'"));
  }
  route = [&](const RecordedRequest&) { return Reply{200, {}, R"({"token_endpoint":"t"})"}; };
  EXPECT_THROW(fetch(expected), libraries::ex::serialization::json::SerializationException);
}

TEST_F(MetadataTest, BothFailingGivesTheFirstWithTheSecondSuppressed) {
  route = [&](const RecordedRequest& request) {
    return request.target.find("oauth-authorization-server") != std::string::npos ? Reply{404, {}, ""} : Reply{204, {}, ""};
  };
  const auto expected = issuer();
  try {
    fetch(expected);
    FAIL();
  } catch (const OAuthException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Well known request GET " + server.url("/.well-known/oauth-authorization-server/realms/main") + " failed 404 ");
    EXPECT_EQ(e.httpResponseCode(), 404);
    EXPECT_EQ(e.httpResponseBody(), "");
    ASSERT_EQ(e.suppressed().size(), 1u);
    const auto* second = quill::util::FindCause<OAuthException>(e.suppressed()[0]);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->httpResponseCode(), 204);  // another 2xx is a failure too
  }
}

TEST_F(MetadataTest, UndecodableFirstDocumentFallsBack) {
  const auto expected = issuer();
  route = [&](const RecordedRequest& request) {
    if (request.target.find("oauth-authorization-server") != std::string::npos) return Reply{200, {}, "[1,2]"};
    return Reply{200, {}, document(expected)};
  };
  EXPECT_EQ(fetch(expected).jwksUri(), expected + "/certs");
}

TEST_F(MetadataTest, InvalidIssuerFetchesNothing) {
  route = [](const RecordedRequest&) { return Reply{500}; };
  EXPECT_THROW(fetch("::not a url::"), quill::util::IllegalArgumentException);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MetadataTest, CancellationIsNeverTurnedIntoTheFallback) {
  std::atomic<size_t> received{0};
  route = [&](const RecordedRequest&) {
    ++received;
    return Reply{.hang = true};
  };
  bool cancelled = false;
  RunBlocking([&](quill::runtime::Scope scope) -> Task<void> {
    auto job = scope.Launch([&]() -> Task<void> { co_await oAuthAuthorizationServerMetadata(*client, issuer()); });
    while (received == 0) co_await quill::runtime::Delay(std::chrono::milliseconds(10));
    job->Cancel();
    co_await quill::runtime::Join(job);
    cancelled = job->IsCancelled();
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/realms/main"}));
}

}  // namespace
}  // namespace app::oauth
