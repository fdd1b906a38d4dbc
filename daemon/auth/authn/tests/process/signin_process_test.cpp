// The built daemon as a process, under the unprivileged test user, on a private session bus with
// gnome-keyring: the base URL set through the local API, a sign-in whose browser is an xdg-open on
// PATH that follows the authorization URL with curl, the token set in the keychain (read with
// secret-tool), and after a restart a logout that needs no network. No token reaches a log.

#include "daemon/auth/testing/fake_cloud.h"
#include "daemon/core/startup/tests/daemon_process.h"
#include "daemon/entities/backends/tests/session_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace {

using namespace app::daemon::testing;
using app::daemon::auth::testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n = 0;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pipe) ::pclose(pipe);
  return out;
}

std::string AllLogs(const TempHome& home) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(home.logs())) {
    if (entry.is_regular_file()) text += readFile(entry.path());
  }
  return text;
}

TEST(SignInProcess, SignInKeychainRestartAndLogout) {
  SKIP_AS_ROOT();
  // The bus helper hands dbus-daemon its address pipe as descriptor 3; keep 3 taken so that the
  // pipe's own ends are never 3.
  const int reserved = ::open("/dev/null", O_RDONLY);
  app::keychain::testing::PrivateSessionBus bus;
  ::close(reserved);
  FakeCloud cloud;
  TempHome home;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  // The browser: follows the authorization URL, and its redirect to the daemon's callback, in the
  // background, as a browser would.
  writeFile(bin / "xdg-open", "#!/bin/sh\ncurl -s -L -o /dev/null \"$1\" >/dev/null 2>&1 &\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  auto environment = home.environment();
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  environment["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path socket = home.expectedSocket();

  {
    DaemonProcess daemon(home, environment);
    ASSERT_TRUE(eventually([&] { return curl(socket, "GET", "/status").status == 200; })) << daemon.standardError();
    EXPECT_EQ(curl(socket, "GET", "/accounts/authn/session").status, 204);
    EXPECT_EQ(curl(socket, "POST", "/accounts/skerry/url", R"({"url":")" + cloud.baseUrl() + R"("})").status, 200);

    const CurlAnswer login = curl(socket, "POST", "/accounts/authn/login");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(Json::parse(login.body)["email"], "ada@example.com");
    EXPECT_EQ(curl(socket, "GET", "/accounts/authn/session").status, 200);
    // A second sign-in without force makes no new code exchange.
    EXPECT_EQ(curl(socket, "POST", "/accounts/authn/login").status, 200);
    EXPECT_EQ(cloud.count("GET", "/authorize"), 1u);

    // The token set is in the keychain, under "AuthN" and the subject.
    std::string stored;
    ASSERT_TRUE(eventually([&] {
      stored = RunCommand("secret-tool lookup server 'Velmora: AuthN' user user-1");
      return !stored.empty();
    }));
    EXPECT_THAT(stored, HasSubstr("\"refreshToken\":\"refresh-"));

    const CurlAnswer token = curl(socket, "POST", "/accounts/authn/token/global", R"({"audience":"aud-1","scope":["b","a"]})");
    EXPECT_EQ(token.status, 200) << token.body;
    EXPECT_EQ(curl(socket, "POST", "/internal/shutdown", R"({"reason":"test"})").status, 200);
    EXPECT_EQ(daemon.waitForExit(), 88);
  }
  // Nothing that the snapshot holds carries a token.
  EXPECT_THAT(readFile(home.data() / "tendril" / "db.json"), Not(HasSubstr("refresh-")));

  cloud.clearRequests();
  {
    DaemonProcess daemon(home, environment, "restarted");
    ASSERT_TRUE(eventually([&] { return curl(socket, "GET", "/status").status == 200; })) << daemon.standardError();
    // Signed in again from the snapshot and the keychain.
    EXPECT_EQ(curl(socket, "GET", "/accounts/authn/session").status, 200) << AllLogs(home);
    // No environment was discovered since the start: the logout signs out without any traffic.
    EXPECT_EQ(curl(socket, "POST", "/accounts/authn/logout").status, 200);
    EXPECT_EQ(curl(socket, "GET", "/accounts/authn/session").status, 204);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(eventually([&] { return RunCommand("secret-tool lookup server 'Velmora: AuthN' user user-1").empty(); }));
    EXPECT_EQ(curl(socket, "POST", "/internal/shutdown", R"({"reason":"test"})").status, 200);
    EXPECT_EQ(daemon.waitForExit(), 88);
  }
  const std::string logs = AllLogs(home);
  EXPECT_THAT(logs, HasSubstr("No cached issuer for current runtime; skipping remote token revoke on logout"));
  for (const char* secret : {"access-", "refresh-", "code-", "scoped-aud-1"}) EXPECT_THAT(logs, Not(HasSubstr(secret))) << secret;
}

}  // namespace
