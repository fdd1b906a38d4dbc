// POST /accounts/authn/token/global through the account services and the local API's server, per
// second, against libcurl sending the same two requests (the metadata GET and the token POST)
// straight to the stand-in cloud, in the same run and with the same client library.
//
//   auth_token_bench [requests per measurement = 200]

#include "daemon/auth/authn/tests/account_fixture.h"
#include "daemon/endpoints/authn/authn_api.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

using namespace app::daemon::auth::authn::testing;
namespace fs = std::filesystem;
using quill::runtime::Task;

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One request on a fresh handle (a fresh connection, as the daemon makes per exchange).
long Perform(const std::string& url, const std::string& unixSocket, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!unixSocket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, unixSocket.c_str());
  curl_slist* headers = nullptr;
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    headers = curl_slist_append(headers, unixSocket.empty() ? "Content-Type: application/x-www-form-urlencoded"
                                                            : "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

template <class F>
double PerSecond(int requests, F one) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) one();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return requests / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The console logger is left out of the measurement.
  class Silent final : public app::logger::Logger {
   public:
    using Logger::log;
    void log(const app::logger::LogMessage&) override {}
    std::string text() const override { return "Silent"; }
  };
  RecordLogs();
  auto silenced = app::logger::Companion::instance()->setGlobalDelegate(std::make_shared<Silent>());
  FakeCloud cloud;
  double daemonRate = 0;
  double directRate = 0;
  WithAccountServices(cloud, [&](const Services& s) -> Task<void> {
    co_await s.user->login(false);
    char pattern[] = "/tmp/vtb-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path socket = dir / "api.socket";
    namespace authn = app::daemon::endpoints::authn::server;
    std::function<void(app::daemon::endpoints::runtime::server::Routing&)> install = [&s](auto& routing) {
      authn::installDaemonAuthNApi(routing, std::make_shared<authn::DaemonAuthNApiServerImpl>(s.provider, s.user));
    };
    // The refresh token that the sign-in was given, so that both sides exchange the same grant.
    std::string refresh;
    for (int n = 1; n < 10 && refresh.empty(); ++n) {
      if (cloud.knowsRefreshToken("refresh-" + std::to_string(n))) refresh = "refresh-" + std::to_string(n);
    }
    auto blocking = [&]() -> Task<void> {
      daemonRate = PerSecond(requests, [&] {
        Perform("http://localhost/accounts/authn/token/global", socket.string(), R"({"audience":"bench","scope":["a"]})");
      });
      const std::string form = "grant_type=switch_audience&refresh_token=" + refresh + "&audience=bench&client_id=velmorad";
      directRate = PerSecond(requests, [&] {
        Perform(cloud.baseUrl() + "/.well-known/oauth-authorization-server", "", "");
        Perform(cloud.baseUrl() + "/token", "", form);
      });
      co_return;
    };
    std::function<Task<void>()> measure = [&]() -> Task<void> {
      co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), blocking);
    };
    co_await endpoints_test::ServingHere(socket, std::move(install), std::move(measure));
    fs::remove_all(dir);
  });
  std::printf("requests per measurement: %d\n", requests);
  std::printf("daemon  POST /accounts/authn/token/global: %8.1f /s\n", daemonRate);
  std::printf("direct  metadata GET + token POST:         %8.1f /s\n", directRate);
  std::printf("ratio daemon/direct: %.2f\n", directRate > 0 ? daemonRate / directRate : 0.0);
  curl_global_cleanup();
  return 0;
}
