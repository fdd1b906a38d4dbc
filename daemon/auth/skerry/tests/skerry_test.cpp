// The base URL rules, the discovery URL, and the discovery against the stand-in cloud with the
// answers it refuses.

#include "applib/http/default_http_client.h"
#include "daemon/auth/skerry/skerry.h"
#include "daemon/auth/testing/fake_cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::auth::skerry;
using app::daemon::auth::testing::FakeCloud;
using app::daemon::auth::testing::FakeReply;
using app::daemon::auth::testing::FakeRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace rt = quill::runtime;

std::string Validation(const std::string& raw) {
  try {
    ValidateSkerryBaseUrlFuncs::validateSkerryBaseUrl(raw);
    return "";
  } catch (const quill::util::IllegalArgumentException& e) {
    return e.what();
  }
}

TEST(BaseUrlRules, Table) {
  const struct {
    const char* raw;
    const char* failure;  // "" passes
  } cases[] = {
      {"https://skerry.example/", ""},
      {"https://skerry.example/base", ""},
      {"http://localhost", ""},
      {"http://LocalHost:8080/path", ""},
      {"http://127.0.0.1:9000", ""},
      {"", ""},
      {"skerry.example", ""},  // no authority: a path on localhost
      {"https://skerry.example/?", ""},
      {"https://skerry.example/#", ""},
      {"http://skerry.example", "SKERRY base URL must use https (or http for localhost), got 'http' in 'http://skerry.example'"},
      {"http://[::1]:80", "SKERRY base URL must use https (or http for localhost), got 'http' in 'http://[::1]:80'"},
      {"ftp://skerry.example", "SKERRY base URL must use https (or http for localhost), got 'ftp' in 'ftp://skerry.example'"},
      {"https://user:secret@skerry.example", "SKERRY base URL must not contain userinfo in 'https://****@skerry.example'"},
      {"https://@skerry.example", "SKERRY base URL must not contain userinfo in 'https://****@skerry.example'"},
      {"https://skerry.example/?a=1", "SKERRY base URL must not contain query parameters in 'https://skerry.example/?a=1'"},
      {"https://skerry.example/#top", "SKERRY base URL must not contain a fragment in 'https://skerry.example/#top'"},
      // The first broken rule wins, and the password never shows.
      {"http://user:secret@skerry.example/?a=1#f",
       "SKERRY base URL must use https (or http for localhost), got 'http' in 'http://****@skerry.example/?a=1#f'"},
      {"https://skerry.example:70000", "Invalid SKERRY base URL 'https://skerry.example:70000': "},
      {"https://user:secret@skerry.example:70000", "Invalid SKERRY base URL 'https://****@skerry.example:70000': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string got = Validation(c.raw);
    if (!*c.failure) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, StartsWith(c.failure));
      EXPECT_THAT(got, Not(HasSubstr("secret")));
    }
  }
}

TEST(EnvironmentUrl, OneSlashBeforeTheSegment) {
  EXPECT_EQ(SkerryFuncs::buildEnvironmentUrl("https://s.example"), "https://s.example/environment");
  EXPECT_EQ(SkerryFuncs::buildEnvironmentUrl("https://s.example/"), "https://s.example/environment");
  EXPECT_EQ(SkerryFuncs::buildEnvironmentUrl("https://s.example/base"), "https://s.example/base/environment");
  EXPECT_EQ(SkerryFuncs::buildEnvironmentUrl("https://s.example/base/"), "https://s.example/base/environment");
}

class DiscoveryTest : public ::testing::Test {
 protected:
  FakeCloud cloud;
  app::daemon::network::DefaultHttpClientProvider provider{"test"};

  // The environment, or the failure's message.
  std::string Discover(const std::string& baseUrl, SkerryEnvironment* out = nullptr) {
    try {
      const auto environment = rt::RunBlocking(
          [&]() -> rt::Task<SkerryEnvironment> {
            auto client = provider.httpClient();
            co_return co_await SkerryFuncs::getSkerryEnvironment(*client, baseUrl);
          },
          rt::Context(rt::dispatchers::Default()));
      if (out) *out = environment;
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  void Answer(int status, std::string body) {
    cloud.setHook([status, body](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.path != "/environment") return std::nullopt;
      return FakeReply{status, "application/json", body};
    });
  }
};

TEST_F(DiscoveryTest, AnAnswerWithoutServicesHasNone) {
  Answer(200, R"({"baseUrl":")" + cloud.baseUrl() + R"(","issuer":"http://localhost:8443/oidc","extra":1})");
  SkerryEnvironment environment;
  EXPECT_EQ(Discover(cloud.baseUrl(), &environment), "");
  EXPECT_EQ(environment.issuer, "http://localhost:8443/oidc");
  EXPECT_TRUE(environment.services.empty());
}

TEST_F(DiscoveryTest, RefusedAnswers) {
  const std::string base = cloud.baseUrl();
  const std::string url = base + "/environment";
  const struct {
    int status;
    std::string body;
    std::string failure;
  } cases[] = {
      {204, "", "GET " + url + " failed with 204 No Content: "},
      {200, R"({"baseUrl":")" + base + R"(/","issuer":"https://id.example"})",
       "SKERRY environment baseUrl mismatch: requested '" + base + "', got '" + base + "/'"},
      {200, R"({"baseUrl":")" + base + R"(","issuer":null})", "Failed to parse SKERRY environment from '" + url + "': "},
      {200, R"({"baseUrl":")" + base + R"("})", "Failed to parse SKERRY environment from '" + url + "': "},
      {200, R"({"baseUrl":")" + base + R"(","issuer":"http://id.example"})",
       "SKERRY environment issuer must use https (or http for localhost), got 'http://id.example'"},
      {200, R"({"baseUrl":"https://u:pw@x.example","issuer":"https://id.example"})",
       "SKERRY environment returned an invalid baseUrl 'https://****@x.example': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body);
    const std::string got = Discover(base);
    EXPECT_THAT(got, StartsWith(c.failure));
    EXPECT_THAT(got, Not(HasSubstr(":pw@")));
  }
}

}  // namespace
