// The /larkspur routes over a real socket: IDE discovery over temporary installations, join links,
// workspace batches and open methods, as an IDE reports them; and the absolute-path rule per system.

#include "daemon/endpoints/larkspur/absolute_paths.h"
#include "daemon/endpoints/workspaces/tests/area_fixture.h"

#include "daemon/apps/larkspur/larkspur_ide.h"

namespace area_testing {
namespace {

using app::daemon::applications::testing::FakeInstallations;
using app::daemon::endpoints::larkspur::AbsolutePathFuncs;

// Counts installations straight from the entity database, because /larkspur/runningIdes shows
// processes and would miss an installation that was registered without one.
Task<size_t> installations() {
  size_t count = 0;
  // The lambda writes to this coroutine's local through a reference; awaiting the change keeps
  // count alive until the lambda has run.
  co_await ChangeFuncs::change([&count](const tendrildb::ChangeScope&) { count = app::daemon::applications::larkspur::LarkspurIde::all().size(); });
  co_return count;
}

// Takes the mode as free text, so a test can send a spelling that the enum lacks, such as
// "Monolith".
std::string discovery(int64_t pid, const std::string& directory, const std::string& mode) {
  return ordered_json{{"pid", pid}, {"installDirectory", directory}, {"appMode", mode}}.dump();
}

// Walks one database through a chain of reports, so the later counts rest on the earlier steps:
// two installations after the pid's second discovery, three after the unknown mode, still three
// after the bare directory, and one running process from the first discovery on. Inserting a step
// means checking the counts after it.
TEST(LarkspurApi, DiscoveryRegistersTheInstallationAndTheProcess) {
  app::daemon::testing::TempDir temp;
  FakeInstallations fake(temp);
  const auto ide = fake.install("ide", "LK-241.1");
  const auto second = fake.install("second", "LK-241.2");
  InArea([&](Area& area) -> Task<void> {
    const auto got50 = co_await area.json("GET", "/larkspur/runningIdes");
    EXPECT_EQ(got50, ordered_json::array());
    const int64_t pid = 4242000000;  // beyond 32 bits
    // The trailing /./ shows that the directory is normalised before it is stored: the listing
    // below has to give the plain path.
    const auto found = co_await area.http("POST", "/larkspur/discover", discovery(pid, ide.string() + "/./", "remoteDevHost"));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, "");
    const auto runningFirst = co_await area.json("GET", "/larkspur/runningIdes");
    // The dumped text pins the key order as well, and that a process without a link shows the key
    // with null.
    EXPECT_EQ(runningFirst.dump(),
              ordered_json::array({{{"pid", pid}, {"appMode", "remoteDevHost"}, {"installDirectory", ide.string()}, {"remoteDevJoinLink", nullptr}}})
                  .dump());

    // The join link of a known process is kept; one of an unknown pid changes nothing and is no failure.
    const auto got51 = co_await area.http("POST", "/larkspur/remDev/updateJoinLink", R"({"pid":4242000000,"link":"velmora://join/1"})");
    EXPECT_EQ(got51.status, 200);
    const auto got52 = co_await area.http("POST", "/larkspur/remDev/updateJoinLink", R"({"pid":7,"link":"x"})");
    EXPECT_EQ(got52.status, 200);
    const auto got53 = co_await area.http("POST", "/larkspur/remDev/updateJoinLink", R"({"pid":7,"link":null})");
    // Pid 7 is as unknown as in the request before, which got 200, so this 400 comes from the null
    // link failing to decode and not from the pid.
    EXPECT_EQ(got53.status, 400);
    // A second discovery of the pid changes its mode only: its installation and link stay.
    const auto got54 = co_await area.http("POST", "/larkspur/discover", discovery(pid, second.string(), "headless"));
    EXPECT_EQ(got54.status, 200);
    const auto running = co_await area.json("GET", "/larkspur/runningIdes");
    CO_ASSERT_TRUE((running.size()) == (1u));
    EXPECT_EQ(running.at(0).at("appMode"), "headless");
    EXPECT_EQ(running.at(0).at("installDirectory"), ide.string());
    EXPECT_EQ(running.at(0).at("remoteDevJoinLink"), "velmora://join/1");
    // Two, although the process still shows the first installation: the second discovery
    // registered its own directory but did not attach the known pid to it.
    const auto got55 = co_await installations();
    EXPECT_EQ(got55, 2u);

    // An unknown mode registers the installation and no process; a directory without product
    // information registers nothing.
    const auto unknownMode = co_await area.http("POST", "/larkspur/discover", discovery(99, (temp.path() / "third").string(), "Monolith"));
    EXPECT_EQ(unknownMode.status, 500);  // no such directory yet
    const auto third = fake.install("third", "LK-241.3");
    const auto capital = co_await area.http("POST", "/larkspur/discover", discovery(99, third.string(), "Monolith"));
    EXPECT_EQ(capital.status, 500);
    EXPECT_NE(capital.body.find("Unknown app mode received in request"), std::string::npos) << capital.body;
    // Three although the request failed: the installation is registered in a change of its own, so
    // the later error about the mode does not take it back.
    const auto got56 = co_await installations();
    EXPECT_EQ(got56, 3u);
    std::filesystem::create_directories(temp.path() / "bare");
    const auto bare = co_await area.http("POST", "/larkspur/discover", discovery(98, (temp.path() / "bare").string(), "monolith"));
    EXPECT_EQ(bare.status, 500);
    EXPECT_NE(bare.body.find("does not contain product-info.json"), std::string::npos) << bare.body;
    const auto got57 = co_await installations();
    EXPECT_EQ(got57, 3u);
    // Still the one process from the start, since neither pid 99 nor pid 98 got as far as being
    // registered.
    const auto got58 = co_await area.json("GET", "/larkspur/runningIdes");
    EXPECT_EQ(got58.size(), 1u);
    // Null is not a text, so it does not fall back to the unknown mode as "Monolith" did; decoding
    // fails with 400 before the directory is looked at.
    const auto got59 = co_await area.http("POST", "/larkspur/discover", R"({"pid":1,"installDirectory":"/x","appMode":null})");
    EXPECT_EQ(got59.status, 400);
  });
}

// The requests build on each other in one area: the first full batch creates /w/a and /w/b, and
// whatever follows either updates /w/a, reads, or has to leave the total at two.
TEST(LarkspurApi, BatchesUpsertWorkspacesOfTheLocalEnvironment) {
  InArea([](Area& area) -> Task<void> {
    const auto got60 = co_await area.json("POST", "/larkspur/workspaces/batch", R"({"workspaces":[]})");
    EXPECT_EQ(got60.dump(), R"({"ids":[]})");
    // Two entries share /w/a so that merging happens within a single request. The icon's "extra"
    // key and the "unknown" key of B have to be ignored, and a null productCodes accepted like an
    // absent one.
    const std::string batch = R"({"workspaces":[
        {"path":"/w/a","title":"A","productCodes":["LK"],"lastModified":5000000000000},
        {"path":"/w/a","title":"A again","productCodes":["PY"],"icon":{"light":"l.svg","extra":1}},
        {"path":"/w/b","title":"B","productCodes":null,"unknown":{"x":1}}]})";
    const auto first = co_await area.json("POST", "/larkspur/workspaces/batch", batch);
    const auto ids = first.at("ids").get<std::vector<std::string>>();
    CO_ASSERT_TRUE((ids.size()) == (3u));
    EXPECT_EQ(ids[0], ids[1]);  // one workspace per root
    // Again with another title, a later and an earlier time, and no icon.
    const ordered_json batch61 = ordered_json::array({{{"path", "/w/a"}, {"title", "ignored"}, {"productCodes", {"GO"}}, {"lastModified", 4000000000000}}});
    co_await area.report(batch61);
    // The id is given twice on purpose: a repeated id has to yield its workspace once.
    const auto listed = co_await area.json("GET", "/larkspur/workspaces?id=" + ids[0] + "&id=" + ids[0]);
    CO_ASSERT_TRUE((listed.size()) == (1u));
    const auto& a = listed.at(0);
    // ordered_json keeps the keys in the order of the response text, so this list pins both their
    // order and the presence of optional keys that have no value, such as branch.
    std::vector<std::string> keys;
    for (const auto& [key, value] : a.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "location", "path", "environmentId", "environmentName", "providerName",
                                              "productCodes", "branch", "lastModified", "icon"}));
    // The title of the first report stays: neither "A again" from the same batch nor "ignored"
    // from the later one replaces it.
    EXPECT_EQ(a.at("title"), "A");
    EXPECT_EQ(a.at("path"), "/w/a");
    EXPECT_EQ(a.at("environmentName"), "Local");
    EXPECT_EQ(a.at("providerName"), "Local");
    // The codes are the union of three reports, LK, PY and GO. The test sorts them first because
    // it does not rely on the order they come in.
    auto codes = a.at("productCodes").get<std::vector<std::string>>();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"GO", "LK", "PY"}));
    EXPECT_EQ(a.at("lastModified"), 5000000000000);  // the earlier report did not move it back
    // The dark variant that the report left out comes back as null, and the extra key is gone.
    EXPECT_EQ(a.at("icon"), (ordered_json{{"light", "l.svg"}, {"dark", nullptr}}));  // kept without a new one
    EXPECT_TRUE(a.at("branch").is_null());
    const ordered_json batch62 = ordered_json::array({{{"path", "/w/a"}, {"title", "A"}, {"lastModified", 6000000000000}}});
    co_await area.report(batch62);
    const auto got63 = co_await area.json("GET", "/larkspur/workspaces?id=" + ids[0]);
    // 6000000000000 is later than the stored 5000000000000, so this report does move the time.
    EXPECT_EQ(got63.at(0).at("lastModified"), 6000000000000);

    const auto got64 = co_await area.json("GET", "/larkspur/workspaces");
    EXPECT_EQ(got64.size(), 2u);
    const auto got65 = co_await area.json("POST", "/larkspur/workspaces/query", R"({"ids":[]})");
    EXPECT_EQ(got65, ordered_json::array());
    const auto got66 = co_await area.json("POST", "/larkspur/workspaces/query", R"({"ids":[")" + ids[2] + R"("]})");
    EXPECT_EQ(got66.at(0).at("title"), "B");
    const auto got67 = co_await area.http("POST", "/larkspur/workspaces/query", R"({})");
    EXPECT_EQ(got67.status, 400);
    // "bad" fits neither accepted form of an id, 36 characters with hyphens or 32 hex digits, so
    // the request fails instead of returning an empty list.
    const auto got68 = co_await area.http("GET", "/larkspur/workspaces?id=bad");
    EXPECT_EQ(got68.status, 400);

    // A path that is not absolute on this machine (an option to the IDE's launcher among them)
    // refuses the whole batch before anything is written.
    for (const std::string& path : std::vector<std::string>{"relative/dir", "-rf", "", "~/w"}) {
      // The good entry /w/c stands first, so checking each path only as it is written would leave
      // a third workspace behind, which the count after the loop would show. The path is spliced
      // in without JSON escaping, so a case added here must not contain quotes or backslashes.
      const std::string body = R"({"workspaces":[{"path":"/w/c","title":"C"},{"path":")" + path + R"(","title":"X"}]})";
      const auto refused = co_await area.http("POST", "/larkspur/workspaces/batch", body);
      EXPECT_EQ(refused.status, 400) << path;
    }
    const auto got69 = co_await area.json("GET", "/larkspur/workspaces");
    EXPECT_EQ(got69.size(), 2u);
    // The second entry lacks its required title, so decoding refuses the body as a whole and /w/c
    // is not created either.
    const auto missingTitle = R"({"workspaces":[{"path":"/w/c","title":"C"},{"path":"/w/d"}]})";
    const auto got70 = co_await area.http("POST", "/larkspur/workspaces/batch", missingTitle);
    EXPECT_EQ(got70.status, 400);
    const auto got71 = co_await area.json("GET", "/larkspur/workspaces");
    EXPECT_EQ(got71.size(), 2u);
  });
}

// The tool path alone decides identity: the second report changes the name and product code and
// passes no icon, yet gets the first id back. The listing then holds one method with the newer
// name and a null icon.
TEST(LarkspurApi, OpenMethodsAreKeyedByTheirAbsoluteToolPath) {
  InArea([](Area& area) -> Task<void> {
    const std::string withIcon = R"({"toolPath":"/opt/lk/bin/lk.sh","toolName":"Larkspur","productCode":"LK","icon":{"dark":"d.svg"}})";
    const auto first = co_await area.json("POST", "/larkspur/open-methods", withIcon);
    const std::string again = co_await area.method("/opt/lk/bin/lk.sh", "Larkspur 2", "PY");
    EXPECT_EQ(first.at("id"), again);
    const auto listed = co_await area.json("GET", "/workspaces/open-methods");
    CO_ASSERT_TRUE((listed.size()) == (1u));
    EXPECT_EQ(listed.at(0).dump(), ordered_json({{"id", again}, {"title", "Larkspur 2"}, {"icon", nullptr}}).dump());
    for (const std::string& path : std::vector<std::string>{"bin/lk.sh", "-x", "./lk"}) {
      const std::string body = R"({"toolPath":")" + path + R"(","toolName":"X","productCode":"LK"})";
      const auto got72 = co_await area.http("POST", "/larkspur/open-methods", body);
      EXPECT_EQ(got72.status, 400) << path;
    }
    // The refused paths added nothing, so only the method from the start is listed.
    const auto got73 = co_await area.json("GET", "/workspaces/open-methods");
    EXPECT_EQ(got73.size(), 1u);
  });
}

// The system is an argument here, so the Windows rules are tested on whatever machine runs this.
TEST(LarkspurApi, AbsolutePathsPerSystem) {
  using app::os::Os;
  struct Case {
    std::string path;
    Os os;
    bool absolute;
  };
  // Linux and Mac paths count as absolute by their leading slash, so a drive path is relative
  // there. Windows needs a letter, a colon and a separator, or a share with both a server and a
  // share name. "C:work" is therefore refused because it depends on the drive's current directory,
  // a single leading slash or backslash because it names no drive, and three leading backslashes
  // because the server name is empty.
  const std::vector<Case> cases = {
      {"/home/u/w", Os::Linux, true},      {"/", Os::Mac, true},
      {"home/u", Os::Linux, false},        {"-rf", Os::Linux, false},
      {"", Os::Linux, false},              {"C:\\Users\\u", Os::Linux, false},
      {"C:\\Users\\u", Os::Windows, true}, {"d:/work", Os::Windows, true},
      {"C:", Os::Windows, false},          {"C:work", Os::Windows, false},
      {"\\\\server\\share\\w", Os::Windows, true}, {"//server/share", Os::Windows, true},
      {"\\\\server", Os::Windows, false},  {"\\\\\\share", Os::Windows, false},
      {"\\Users\\u", Os::Windows, false},  {"/home/u", Os::Windows, false},
      {"1:\\x", Os::Windows, false},       {"-C:\\x", Os::Windows, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsolutePathFuncs::isAbsolute(c.path, c.os), c.absolute) << c.path;
}

}  // namespace
}  // namespace area_testing
