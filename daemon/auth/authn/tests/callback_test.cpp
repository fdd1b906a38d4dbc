// The loopback callback server: the redirect URI, the answers to the callback cases, and how each
// case ends the wait for the code.

#include "applib/http/default_http_client.h"
#include "daemon/auth/authn/callback.h"
#include "kernel/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::auth::authn;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace rt = quill::runtime;
using rt::Task;

// Opens nothing; the tests send the callback requests themselves.
class NoBrowser final : public SystemUriLauncher {
 public:
  Task<void> openUri(app::uri::Uri) const override { co_return; }
};

struct Reply {
  int status;
  std::string contentType;
  std::string body;
};

// One request to the callback server, the answer it must get and what it must do to the wait for
// the code.
struct Case {
  const char* name;
  std::string method;
  std::string pathAndQuery;  // after the port
  bool withOrigin;
  int status;
  const char* contentType;
  const char* outcome;  // "code:<value>", "waits", or the start of the failure
};

// Every callback expects state "S". A 200 row delivers its code, a 400 row ends the wait with a
// failure, and a 403 or 404 row leaves the wait running. So "code=abc&state=T" gets 400 and a
// message that shows the state but masks the code.
TEST(LoopbackCallback, Cases) {
  const Case cases[] = {
      {"valid", "GET", "/callback/authn?code=abc&state=S", false, 200, "text/html; charset=UTF-8", "code:abc"},
      {"empty code", "GET", "/callback/authn?code=&state=S", false, 200, "text/html; charset=UTF-8", "code:"},
      {"other state", "GET", "/callback/authn?code=abc&state=T", false, 400, "text/html; charset=UTF-8",
       "Unexpected state: 'Parameters [code=[****], state=[T]]'"},
      {"no state", "GET", "/callback/authn?code=abc", false, 400, "text/html; charset=UTF-8",
       "No state in callback: 'Parameters [code=[****]]'"},
      {"error redirect", "GET", "/callback/authn?error=access_denied&state=S", false, 400, "text/html; charset=UTF-8",
       "No code in callback: 'Parameters [error=[access_denied], state=[S]]'"},
      {"cross-origin", "GET", "/callback/authn?code=abc&state=S", true, 403, "text/plain; charset=UTF-8", "waits"},
      {"POST", "POST", "/callback/authn?code=abc&state=S", false, 404, "text/plain; charset=UTF-8", "waits"},
      {"other path", "GET", "/callback/other?code=abc&state=S", false, 404, "text/plain; charset=UTF-8", "waits"},
  };
  const auto launcher = std::make_shared<NoBrowser>();
  app::daemon::network::DefaultHttpClientProvider provider("test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::RunBlocking(
        [&]() -> Task<void> {
          // A new callback for each row, since a row that ends the wait would spoil the next one.
          const auto callback = co_await OAuthLocalHttpCallbackFuncs::createLocalHttpCallback(launcher, "S");
          const std::string uri = callback->redirectUri();
          EXPECT_THAT(uri, StartsWith("http://localhost:"));
          const std::string port = uri.substr(17, uri.find('/', 17) - 17);
          EXPECT_EQ(uri, "http://localhost:" + port + "/callback/authn");
          const rt::Scope here = co_await rt::CurrentScope();
          // The outcome of the wait as text, so that a failure stays inside this task.
          const auto waiting = here.Async([&]() -> Task<std::string> {
            try {
              co_return "code:" + co_await callback->awaitCallback("https://id.example/a");
            } catch (const rt::CancellationException&) {
              // Told apart from a failure's text, because close() ends the wait by cancelling it.
              co_return "cancelled";
            } catch (const std::exception& e) {
              co_return e.what();
            }
          });
          app::daemon::network::HttpRequest request;
          request.method = c.method;
          // Only the port comes from the redirect URI; the request goes straight to the IPv4
          // loopback address without resolving "localhost".
          request.url = "http://127.0.0.1:" + port + c.pathAndQuery;
          // Code and state are right in the cross-origin row, so this header alone must cause the
          // 403.
          if (c.withOrigin) request.headers.emplace_back("Origin", "https://evil.example");
          auto client = provider.httpClient();
          const auto response = co_await client->send(std::move(request));
          EXPECT_EQ(response.status, c.status);
          EXPECT_EQ(response.header("Content-Type").value_or(""), c.contentType);
          const std::string outcome = c.outcome;
          if (outcome == "waits") {
            // A refused request must not use up the wait, or a stray one could end a sign-in
            // before the real redirect arrives. close() then ends it, and the co_return leaves
            // this row only, not the loop.
            EXPECT_FALSE(waiting.IsCompleted());
            callback->close();
            EXPECT_EQ(co_await waiting.Await(), "cancelled");
            co_return;
          }
          const std::string got = co_await waiting.Await();
          // Expected outcomes are prefixes: a failure's message may go on after the quoted
          // parameters.
          EXPECT_THAT(got, StartsWith(c.outcome));
          // The "waits" rows have returned by now, so the other branch sees only the 400 rows.
          if (c.status == 200) {
            EXPECT_THAT(response.body, HasSubstr("You're signed in"));
          } else {
            EXPECT_THAT(got, Not(HasSubstr("abc"))) << "a failure never quotes the code";
            EXPECT_THAT(response.body, HasSubstr("We couldn't sign you in"));
          }
          callback->close();
        },
        rt::Context(rt::dispatchers::Default()));
  }
}

// Both codes arrive before anyone waits: the callback has to keep the first, and the second must
// not replace it.
TEST(LoopbackCallback, TheFirstCodeWinsAndTheTextFormHasNoPath) {
  rt::RunBlocking(
      [&]() -> Task<void> {
        const auto callback = co_await OAuthLocalHttpCallbackFuncs::createLocalHttpCallback(std::make_shared<NoBrowser>(), "S");
        const std::string uri = callback->redirectUri();
        const std::string port = uri.substr(17, uri.find('/', 17) - 17);
        app::daemon::network::DefaultHttpClientProvider provider("test");
        auto client = provider.httpClient();
        for (const char* code : {"first", "second"}) {
          app::daemon::network::HttpRequest request;
          request.url = "http://127.0.0.1:" + port + "/callback/authn?state=S&code=" + code;
          // The second request is answered like the first, although its code is dropped.
          EXPECT_EQ((co_await client->send(std::move(request))).status, 200);
        }
        // The wait starts only now and ends at once with the code already held.
        EXPECT_EQ(co_await callback->awaitCallback("https://id.example/a"), "first");
        callback->close();
      },
      rt::Context(rt::dispatchers::Default()));
  // An unknown resource name is an exception, not an empty page.
  EXPECT_THROW(OAuthLocalHttpCallbackFuncs::loadCallbackResource("other.html"), quill::util::IOException);
}

}  // namespace
