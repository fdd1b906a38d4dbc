// POST /navigation/open/url on a real server, with real IDE installations on a real kernel: the URL
// checks come first, then the selection among installations (running ones first, then the latest
// report), the build-number bounds and the decoding failures of the body.

#include "daemon/endpoints/navigation/navigation_api.h"
#include "daemon/endpoints/navigation/tests/ide_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace ide_testing;
using app::daemon::endpoints::navigation::server::DaemonNavigationApiServerImpl;
using app::daemon::endpoints::navigation::server::installDaemonNavigationApi;
using app::ids::Instant;

void installNavigation(Routing& routing) { installDaemonNavigationApi(routing, std::make_shared<DaemonNavigationApiServerImpl>()); }

// Two installations: "new" (build 243.1) is running; "old" (build 241.7) was reported later but is not.
class NavigationEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp.path() / "project");
    std::ofstream(temp.path() / "project" / "Main.kt") << "fun main() {}";
    // Most requests name this link, so an expected path under project proves that the link is
    // resolved before the path is handed to an installation.
    fs::create_symlink(temp.path() / "project", temp.path() / "link");
    newIde = Install(temp.path(), "new", "243.1");
    oldIde = Install(temp.path(), "old", "241.7");
  }

  // body(socket) with both installations registered and the route served.
  void WithIdes(std::function<Task<void>(fs::path)> body) {
    // The order matters: the process entry needs the installation it belongs to, and the server
    // starts once both installations and the process exist. Everything runs inside the kernel body
    // so that the route's handler has the database to query.
    InIdeKernel([&](rt::Scope) -> Task<void> {
      // The two ranking rules are set against each other: "old" has the later report at 200, but
      // only "new", reported at 100, gets a process. Choosing by report time alone would pick the
      // wrong one.
      const Instant earlier{100, 0}, later{200, 0};
      const auto running = co_await larkspur::LarkspurIde::createOrUpdate(newIde.string(), earlier);
      co_await larkspur::LarkspurIde::createOrUpdate(oldIde.string(), later);
      auto start = [&](const tendrildb::ChangeScope& scope) {
        larkspur::LarkspurIdeProcess::createOrUpdate(scope, 4242, running, larkspur::LarkspurAppMode::Monolith);
      };
      co_await quill::kernel::ChangeFuncs::change(start);
      co_await Serving(temp.path(), installNavigation, body);
    });
  }

  std::string fileUrl(const std::string& rest) const { return "file://" + temp.path().string() + rest; }
  // Made canonical because the temp directory may itself lie behind a symbolic link, while the
  // opener is given the real path.
  std::string project() const { return fs::canonical(temp.path() / "project").string(); }

  endpoints_test::TempDir temp;
  fs::path newIde, oldIde;
};

TEST_F(NavigationEndpoint, OpensTheRealPathInTheChosenInstallationAndAnswersABare200) {
  struct Case {
    std::string body;
    std::string openedIn;  // the installation that gets the path
  };
  const std::string url = fileUrl("/link");
  // Bounds compare build numbers part by part. A maximum of 243 shuts out 243.1, leaving "old",
  // while a minimum of 243 admits 243.1 and shuts out 241.7. In the last case 241.7 meets a
  // minimum of 241.7.0, so a missing trailing part counts as zero, and the maximum of 242 removes
  // "new" although it is running.
  const Case cases[] = {
      {R"({"url":")" + url + R"("})", newIde.string()},                   // running beats reported later
      {R"({"url":")" + url + R"(","selector":null})", newIde.string()},  // a null selector is no selector
      {R"({"url":"FILE://)" + temp.path().string() + R"(/project","other":1})", newIde.string()},
      {R"({"url":")" + url + R"(","selector":{"family":"larkspur","maxVersion":"243"}})", oldIde.string()},  // 243.1 excluded
      {R"({"url":")" + url + R"(","selector":{"family":"larkspur","minVersion":"243"}})", newIde.string()},  // 243.1 admitted
      {R"({"url":")" + url + R"(","selector":{"family":"larkspur","productCode":"LK","minVersion":"241.7.0","maxVersion":"242"}})",
       oldIde.string()},
  };
  WithIdes([&](fs::path socket) -> Task<void> {
    for (const auto& c : cases) {
      const auto answer = co_await Post(socket, "/navigation/open/url", c.body);
      EXPECT_EQ(answer.status, 200) << c.body << " " << answer.body;
      EXPECT_EQ(answer.contentType, "") << c.body;
      EXPECT_EQ(answer.body, "") << c.body;
      // take() empties the shared record, so each case sees its own openings only, and comparing
      // with a one-element list also rules out a second opening.
      EXPECT_EQ(opened().take(), std::vector<std::string>{c.openedIn + " " + project()}) << c.body;
    }
  });
}

TEST_F(NavigationEndpoint, RefusalsCarryTheFailureTextAndOpenNothing) {
  const std::string missing = fileUrl("/nothing-here");
  const std::string link = fileUrl("/link");
  // Decoding messages name a type by the serial name declared next to its record, not by its C++
  // name, so moving the struct must not change this prefix.
  const std::string serial = "com.velmora.app.daemon.endpoints.navigation.shared.model.";
  // Some bodies break two rules at once, so the message tells which check runs first: the https
  // row also has an unknown family, yet it gets 400 for its scheme and not 404. "LARKSPUR" in
  // capitals reads as the fallback family, which no installation has. Bounds of 243 and 243 admit
  // nothing, because the minimum is included and the maximum excluded.
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      // The URL is looked at before any installation.
      {R"({"url":"https://example.test/x","selector":{"family":"LARKSPUR"}})",
       {400, "URL must use the 'file' scheme: 'https://example.test/x'"}},
      {R"({"url":")" + missing + R"("})", {400, "Path does not exist: '" + missing + "'"}},
      {R"({"url":")" + link + R"(","selector":{"family":"LARKSPUR"}})",
       {404, "No matching local application found for " + link +
                 " given ApplicationSelector(family=unknown_default_open_api, productCode=null, minVersion=null, maxVersion=null)"}},
      {R"({"url":")" + link + R"(","selector":{"family":"larkspur","minVersion":"243","maxVersion":"243"}})",
       {404, "No matching local application found for " + link +
                 " given ApplicationSelector(family=larkspur, productCode=null, minVersion=243, maxVersion=243)"}},
      // A bound is looked at only for an installation whose product code passed.
      {R"({"url":")" + link + R"(","selector":{"family":"larkspur","minVersion":"next"}})",
       {400, "minVersion is not a valid build number: 'next'"}},
      {R"({"url":")" + link + R"(","selector":{"family":"larkspur","productCode":"ZZ","minVersion":"next"}})",
       {404, "No matching local application found for " + link +
                 " given ApplicationSelector(family=larkspur, productCode=ZZ, minVersion=next, maxVersion=null)"}},
      {R"({"selector":null})",
       {400, "Field 'url' is required for type with serial name '" + serial +
                 "OpenUrlRequest', but it was missing at path: $"}},
      {R"({"url":")" + link + R"(","selector":{"productCode":"LK"}})",
       {400, "Field 'family' is required for type with serial name '" + serial +
                 "ToolSelector', but it was missing at path: $.selector"}},
      {R"({"url":")" + link + R"(","selector":{"family":null}})", {400, ""}},
      {R"({"url":")" + link + R"(","selector":"larkspur"})", {400, ""}},
      {R"({"url":null})", {400, ""}},
  };
  WithIdes([&](fs::path socket) -> Task<void> {
    for (const auto& [body, expected] : cases) {
      const auto answer = co_await Post(socket, "/navigation/open/url", body);
      EXPECT_EQ(answer.status, expected.first) << body << " " << answer.body;
      // The failure's text form: its kind, ": " and its message.
      const auto colon = answer.body.find(": ");
      // An empty expected text means that only the status is compared. The search stops at the
      // first colon and space, so any later ones, as in "missing at path: $", stay part of the
      // compared message.
      if (!expected.second.empty() && colon != std::string::npos) {
        EXPECT_EQ(answer.body.substr(colon + 2), expected.second) << body;
      }
    }
    // Openings pile up in the shared record until taken, so one look after the loop covers every
    // row.
    EXPECT_TRUE(opened().take().empty());
  });
}

}  // namespace
