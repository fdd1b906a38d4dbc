// The account, cloud-URL and environments areas on a real server over a Unix socket, driven with
// curl, in front of the account services and the stand-in cloud.

#include "daemon/auth/authn/tests/account_fixture.h"
#include "daemon/endpoints/authn/authn_api.h"
#include "daemon/endpoints/environments/environments_api.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"
#include "daemon/endpoints/skerry/skerry_api.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <future>

namespace {

using namespace app::daemon::auth::authn::testing;
using app::daemon::endpoints::runtime::server::HttpServer;
using app::daemon::endpoints::runtime::server::Routing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using quill::runtime::Task;

#define CO_ASSERT(condition)                \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
};

// One request with curl over the socket, on a thread of its own.
Task<Answer> Curl(const fs::path& socket, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string command = "curl -s --max-time 20 --unix-socket '" + socket.string() + "' -X " + method +
                        " -w '\\n%{http_code} %{content_type}' ";
  if (!body.empty()) command += "-H 'Content-Type: application/json' --data-raw '" + body + "' ";
  command += "'http://localhost" + path + "'";
  const std::string output = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), [&]() -> Task<std::string> {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n = 0;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    co_return out;
  });
  Answer answer;
  const auto newline = output.rfind('\n');
  if (newline == std::string::npos) co_return answer;
  answer.body = output.substr(0, newline);
  const std::string tail = output.substr(newline + 1);
  answer.status = std::atoi(tail.c_str());
  answer.contentType = tail.substr(tail.find(' ') + 1);
  co_return answer;
}

// The areas on a server in a temporary directory for the duration of body(socket).
template <class F>
void WithServer(FakeCloud& cloud, F body) {
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    char pattern[] = "/tmp/vau-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path socket = dir / "api.socket";
    namespace authn = app::daemon::endpoints::authn::server;
    namespace skerry = app::daemon::endpoints::skerry::server;
    namespace environments = app::daemon::endpoints::environments::server;
    std::function<void(Routing&)> install = [&s](Routing& routing) {
      authn::installDaemonAuthNApi(routing, std::make_shared<authn::DaemonAuthNApiServerImpl>(s.provider, s.user));
      skerry::installDaemonSkerryApi(routing, std::make_shared<skerry::DaemonSkerryApiServerImpl>(s.skerry));
      environments::installDaemonEnvironmentsApi(routing, std::make_shared<environments::DaemonEnvironmentsApiServerImpl>());
    };
    std::function<Task<void>()> run = [&]() { return body(socket, s); };
    co_await endpoints_test::ServingHere(socket, std::move(install), std::move(run));
    fs::remove_all(dir);
  });
}

const std::vector<std::vector<std::string>> kNothingToAnswer{
    {"GET", "/accounts/authn/session", ""},
    {"GET", "/accounts/authn/organizations", ""},
    {"POST", "/accounts/authn/token/global", R"({"audience":"a"})"},
    {"POST", "/accounts/authn/token", R"({"organizationId":"o","workspaceId":"w","audience":"a"})"}};

TEST(AccountEndpoints, NobodySignedIn) {
  FakeCloud cloud;
  WithServer(cloud, [&](const fs::path& socket, const Services&) -> Task<void> {
    for (const auto& route : kNothingToAnswer) {
      const std::string& path = route[1];
      const Answer answer = co_await Curl(socket, route[0], path, route[2]);
      EXPECT_EQ(answer.status, 204) << path;
      EXPECT_EQ(answer.body, "") << path;
    }
    const Answer logout = co_await Curl(socket, "POST", "/accounts/authn/logout");
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, "");
    const Answer missing = co_await Curl(socket, "POST", "/accounts/authn/token", R"({"organizationId":"o","audience":"a"})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_THAT(missing.body, HasSubstr("workspaceId"));
    // Empty lists are 200 [], never 204.
    const Answer environments = co_await Curl(socket, "GET", "/environments");
    EXPECT_EQ(environments.status, 200);
    EXPECT_EQ(environments.body, "[]");
    const Answer providers = co_await Curl(socket, "GET", "/environments/providers");
    EXPECT_EQ(providers.body, "[]");
  });
}

TEST(AccountEndpoints, SignedInSessionTokensAndOrganizations) {
  FakeCloud cloud;
  cloud.setOrganizations(R"({"items":[{"id":"o1","name":"One","extra":true,"workspaces":[{"id":"w1","name":"W"}]},
                                      {"id":"o2","name":"Two","workspaces":null}],"next":null})");
  WithServer(cloud, [&](const fs::path& socket, const Services&) -> Task<void> {
    const Answer login = co_await Curl(socket, "POST", "/accounts/authn/login?force=TRUE");
    CO_ASSERT(login.status == 200);
    EXPECT_EQ(Json::parse(login.body),
              Json::parse(R"({"id":"user-1","name":"Ada Lovelace","email":"ada@example.com","linkedEmails":null,"picture":null})"));
    const Answer session = co_await Curl(socket, "GET", "/accounts/authn/session");
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.body, login.body);

    const Answer token = co_await Curl(socket, "POST", "/accounts/authn/token/global", R"({"audience":"aud-g","scope":["b","a"]})");
    CO_ASSERT(token.status == 200);
    const Json tokenJson = Json::parse(token.body);
    EXPECT_THAT(tokenJson["accessToken"].get<std::string>(), StartsWith("scoped-aud-g-"));
    // One hour less the margin, give or take the request's own time.
    const int64_t expiresIn = tokenJson["expiresIn"].get<int64_t>();
    EXPECT_LE(expiresIn, 3420);
    EXPECT_GE(expiresIn, 3400);

    const Answer organizations = co_await Curl(socket, "GET", "/accounts/authn/organizations");
    EXPECT_EQ(organizations.status, 200);
    EXPECT_EQ(Json::parse(organizations.body),
              Json::parse(R"([{"id":"o1","name":"One","workspaces":[{"id":"w1","name":"W"}]},{"id":"o2","name":"Two","workspaces":[]}])"));
    EXPECT_EQ(cloud.requestsTo("/orgs").back().headers.at("authorization").rfind("Bearer access-", 0), 0u);

    // A refused listing whose body has no "items" is a decoding failure.
    cloud.setOrganizations(R"({"error":"invalid_token"})");
    const Answer refused = co_await Curl(socket, "GET", "/accounts/authn/organizations");
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("items"));

    const Answer logout = co_await Curl(socket, "POST", "/accounts/authn/logout");
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ((co_await Curl(socket, "GET", "/accounts/authn/session")).status, 204);
  });
}

TEST(AccountEndpoints, ClaimsThatDoNotMakeAnAccountAre400) {
  FakeCloud cloud;
  cloud.setClaimsEditor([](app::daemon::auth::testing::Json& claims) {
    claims.erase("email");
    claims["linked_emails"] = "not-a-list";
  });
  WithServer(cloud, [&](const fs::path& socket, const Services&) -> Task<void> {
    const Answer login = co_await Curl(socket, "POST", "/accounts/authn/login");
    EXPECT_EQ(login.status, 400);
    EXPECT_THAT(login.body, HasSubstr("Missing required key 'email' in JSON object '[iss, sub, aud, exp, iat, name, at_hash"));
  });
}

TEST(CloudUrlEndpoint, ReadsChangesAndRefusesWithTheCredentialMasked) {
  FakeCloud cloud;
  WithServer(cloud, [&](const fs::path& socket, const Services&) -> Task<void> {
    const Answer current = co_await Curl(socket, "GET", "/accounts/skerry/url");
    EXPECT_EQ(current.status, 200);
    EXPECT_EQ(Json::parse(current.body)["url"], cloud.baseUrl());
    const Answer changed = co_await Curl(socket, "POST", "/accounts/skerry/url", R"({"url":"https://skerry.example/Base/"})");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "");
    const Answer after = co_await Curl(socket, "GET", "/accounts/skerry/url");
    EXPECT_EQ(Json::parse(after.body)["url"], "https://skerry.example/Base/");
    const Answer refused = co_await Curl(socket, "POST", "/accounts/skerry/url", R"({"url":"https://me:hunter2@skerry.example"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("SKERRY base URL must not contain userinfo in 'https://****@skerry.example'"));
    EXPECT_THAT(refused.body, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_EQ((co_await Curl(socket, "POST", "/accounts/skerry/url", R"({"other":1})")).status, 400);
  });
}

}  // namespace
