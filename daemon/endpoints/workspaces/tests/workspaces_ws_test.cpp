// The /workspaces WebSocket routes over a real socket with a Beast client: live lists that send the
// current list at once and a whole new list after each change (none for an equal one), and opening.

#include "area_fixture.h"

#include "daemon/apps/larkspur/workspaces/workspaces.h"

#include <fstream>
#include <random>

namespace area_testing {
namespace {

using app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity;
using app::daemon::applications::larkspur::workspaces::OpenWithLocalLarkspur;
using app::daemon::applications::testing::FakeInstallations;

std::vector<std::string> titles(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& element : list) out.push_back(element.at("title").get<std::string>());
  return out;
}

TEST(WorkspacesWs, LiveListSendsWholeListsAfterChanges) {
  InArea([](Area& area) -> Task<void> {
    auto peer = co_await area.connect("/workspaces");
    const auto initial = co_await Area::read(*peer);
    EXPECT_EQ(initial, ordered_json::array());  // at once, also when empty
    const ordered_json batch1 = ordered_json::array({Entry("/w/one", "one")});
    const auto ids = co_await area.report(batch1);
    const auto got2 = co_await Area::read(*peer);
    EXPECT_EQ(titles(got2), std::vector<std::string>{"one"});
    // An equal list is not sent: reporting the same workspace again changes nothing converted, so the
    // next message is the one of the hiding that follows.
    const ordered_json batch3 = ordered_json::array({Entry("/w/one", "renamed ignored")});
    co_await area.report(batch3);
    co_await area.http("PUT", "/workspaces/" + ids[0] + "/hide");
    const auto hidden = co_await Area::read(*peer);
    CO_ASSERT_TRUE((hidden.size()) == (1u));
    EXPECT_EQ(hidden.at(0).at("hidden"), kNowMillis);
    const ordered_json batch4 = ordered_json::array({Entry("/w/two", "two")});
    co_await area.report(batch4);
    const auto got5 = co_await Area::read(*peer);
    EXPECT_EQ(titles(got5), (std::vector<std::string>{"one", "two"}));
    co_await area.http("DELETE", "/workspaces/" + ids[0]);
    const auto got6 = co_await Area::read(*peer);
    EXPECT_EQ(titles(got6), std::vector<std::string>{"two"});
  });
}

// Text of one list's size, so that a few lists fill the socket's buffer.
std::string Bulky(size_t size) {
  std::mt19937 random(7);
  std::string text(size, ' ');
  for (auto& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// How many lists of `listBytes` the kernel holds in a Unix socket whose peer reads nothing: the
// sender's default buffer (no side sets its own) and one list partly in it.
int ListsInSocket(size_t listBytes) {
  size_t buffer = 212992;
  std::ifstream("/proc/sys/net/core/wmem_default") >> buffer;
  return static_cast<int>(buffer / listBytes) + 1;
}

TEST(WorkspacesWs, AClientThatReadsSlowlyGetsTheNewestListWithoutTheBacklog) {
  // Far more changes than the connection holds lists.
  constexpr int kChanges = 400;
  const std::string bulky = Bulky(64 * 1024);
  // What one connection holds once its client stops reading: the frame channel and the connection's
  // queue, one list in hand at each of the encoding pump, the sending task and the writer, the
  // socket's; and one list whose abandoning the route has not yet acted on when the client reads.
  const int held = 2 * quill::runtime::kDefaultChannelBuffer + 3 + ListsInSocket(bulky.size()) + 1;
  struct Route {
    std::string target;
    // The i-th change of the route's one element, and which change a list shows.
    std::function<void(const tendrildb::ChangeScope&, app::environments::EnvironmentPtr, int)> change;
    std::function<int(const ordered_json&)> shown;
  };
  const std::vector<Route> routes = {
      {"/workspaces",
       [&](const tendrildb::ChangeScope& s, app::environments::EnvironmentPtr local, int i) {
         LarkspurWorkspaceEntity::upsert(s, "/w/big", bulky, local, std::nullopt, {{"LK"}}, std::nullopt, app::ids::Instant::ofEpochMilli(1000 + i));
       },
       [](const ordered_json& list) { return static_cast<int>(list.at(0).at("lastModified").get<int64_t>() - 1000); }},
      {"/workspaces/open-methods",
       [&](const tendrildb::ChangeScope& s, app::environments::EnvironmentPtr, int i) {
         OpenWithLocalLarkspur::upsert(s, "/opt/lk/bin/lk.sh", {"LK"}, std::to_string(i) + " " + bulky, nullptr);
       },
       [](const ordered_json& list) { return std::stoi(list.at(0).at("title").get<std::string>()); }},
  };
  // The lists of `peer` up to the one of change `upTo`, each newer than the one before; how many.
  auto readUpTo = [](WsPeer& peer, const Route& route, int upTo, int& last) -> Task<int> {
    int frames = 0;
    while (last != upTo) {
      const auto list = co_await Area::read(peer);
      if (!list.is_array() || list.size() != 1u) {
        ADD_FAILURE() << route.target << ": " << list.dump().substr(0, 200);
        co_return -1;
      }
      const int shown = route.shown(list);
      if (shown <= last || shown > upTo) {
        ADD_FAILURE() << route.target << ": list of change " << shown << " after " << last << ", up to " << upTo;
        co_return -1;
      }
      last = shown;
      ++frames;
    }
    co_return frames;
  };
  for (const auto& route : routes) {
    InArea([&](Area& area) -> Task<void> {
      auto slow = co_await area.connect(route.target);
      auto eager = co_await area.connect(route.target);
      for (auto* peer : {slow.get(), eager.get()}) {
        const auto initial = co_await Area::read(*peer);
        EXPECT_EQ(initial, ordered_json::array()) << route.target;
      }
      const auto local = co_await ChangeFuncs::change(
          [](const tendrildb::ChangeScope& s) -> app::environments::EnvironmentPtr { return app::environments::LocalEnvironmentEntity::upsert(s); });
      // The rete hands each change's matches to every observer of it at once, so the eager client's
      // seeing a change before the next is made gives the slow connection a list of every change.
      int eagerLast = 0;
      for (int i = 1; i <= kChanges; ++i) {
        co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& s) { route.change(s, local, i); });
        const int eagerFrames = co_await readUpTo(*eager, route, i, eagerLast);
        CO_ASSERT_TRUE(eagerFrames == 1);
      }
      // Only now does the slow client read: it gets what its connection held, then the newest list.
      int slowLast = 0;
      const int frames = co_await readUpTo(*slow, route, kChanges, slowLast);
      CO_ASSERT_TRUE(frames > 0);
      EXPECT_LE(frames, held + 1) << route.target << ": lists replaced before the client read were still sent";
    });
  }
}

TEST(WorkspacesWs, OpenMethodListsFollowTheirWorkspace) {
  InArea([](Area& area) -> Task<void> {
    const ordered_json batch7 = ordered_json::array({Entry("/w/one", "one", {"LK"})});
    const auto ids = co_await area.report(batch7);
    auto all = co_await area.connect("/workspaces/open-methods");
    const auto got8 = co_await Area::read(*all);
    EXPECT_EQ(got8, ordered_json::array());
    auto forOne = co_await area.connect("/workspaces/open-methods?workspaceId=" + ids[0]);
    const auto got9 = co_await Area::read(*forOne);
    EXPECT_EQ(got9, ordered_json::array());
    auto byWorkspace = co_await area.connect("/workspaces/open-methods-by-workspace");
    const auto first = co_await Area::read(*byWorkspace);
    CO_ASSERT_TRUE((first.size()) == (1u));
    EXPECT_EQ(first.at(0).at("workspaceId"), ids[0]);
    EXPECT_EQ(first.at(0).at("openMethods"), ordered_json::array());

    co_await area.method("/opt/py/bin/py.sh", "Python", "PY");  // opens nothing here
    const auto got10 = co_await Area::read(*all);
    EXPECT_EQ(titles(got10), std::vector<std::string>{"Python"});
    co_await area.method("/opt/lk/bin/lk.sh", "Larkspur", "LK");
    const auto got11 = co_await Area::read(*all);
    EXPECT_EQ(titles(got11), (std::vector<std::string>{"Python", "Larkspur"}));
    // The per-workspace lists skipped the Python method's snapshot, whose ordered list was equal.
    const auto got12 = co_await Area::read(*forOne);
    EXPECT_EQ(titles(got12), std::vector<std::string>{"Larkspur"});
    const auto got13 = co_await Area::read(*byWorkspace);
    EXPECT_EQ(titles(got13.at(0).at("openMethods")), std::vector<std::string>{"Larkspur"});

    // A deleted workspace ends its list normally, as an unknown one does at once.
    co_await area.http("DELETE", "/workspaces/" + ids[0]);
    const auto got14 = co_await Area::read(*forOne);
    EXPECT_EQ(got14, ordered_json());
    EXPECT_TRUE(forOne->closedByPeer());
    EXPECT_EQ(forOne->closeReason().code, 1000);
    const auto got15 = co_await Area::read(*byWorkspace);
    EXPECT_EQ(got15, ordered_json::array());
    auto unknown = co_await area.connect("/workspaces/open-methods?workspaceId=" + ids[0]);
    const auto got16 = co_await Area::read(*unknown);
    EXPECT_EQ(got16, ordered_json());
    EXPECT_EQ(unknown->closeReason().code, 1000);
    auto malformed = co_await area.connect("/workspaces/open-methods?workspaceId=nope");
    const auto got17 = co_await Area::read(*malformed);
    EXPECT_EQ(got17, ordered_json());
    EXPECT_EQ(malformed->closeReason().code, 1011);
  });
}

// Stores a workspace of the local environment directly, as no route would (a root that is no absolute path).
Task<std::string> storeWorkspace(std::string root, std::string code) {
  std::string id;
  co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& scope) {
    const auto local = app::environments::LocalEnvironmentEntity::upsert(scope);
    id = LarkspurWorkspaceEntity::upsert(scope, root, root, local, std::nullopt, {app::daemon::applications::larkspur::ProductCode{code}})
             ->id()
             ->value.text();
  });
  co_return id;
}

// One opening: the outcome message, then the end of the connection.
Task<std::string> openOnce(const Area& area, std::string target) {
  auto peer = co_await area.connect(target);
  const auto outcome = co_await Area::read(*peer);
  const auto got18 = co_await Area::read(*peer);
  EXPECT_EQ(got18, ordered_json()) << target;
  EXPECT_EQ(peer->closeReason().code, outcome.is_null() ? 1011 : 1000) << target;
  co_return outcome.is_null() ? "closed" : outcome.dump();
}

std::string failure(const std::string& kind) { return R"({"error":{"type":")" + kind + R"("},"type":"error"})"; }

TEST(WorkspacesWs, OpeningReportsEachOutcome) {
  app::daemon::testing::TempDir temp;
  FakeInstallations fake(temp);
  const auto launcher = temp.path() / "ide" / "bin" / "launcher.sh";
  fake.writeLauncher(launcher);
  InArea([&](Area& area) -> Task<void> {
    const ordered_json batch19 = ordered_json::array({Entry("/w/one", "one", {"LK"}), Entry("/w/none", "none", {"ZZ"})});
    const auto ids = co_await area.report(batch19);
    const std::string method = co_await area.method(launcher.string(), "Larkspur", "LK");
    const std::string dashed = co_await storeWorkspace("-rf", "LK");
    const std::string nobody = "0190f5a0-0000-7000-8000-000000000000";
    struct Case {
      std::string target;
      std::string outcome;
    };
    const std::vector<Case> cases = {
        {"/workspaces/" + nobody + "/open", failure("workspace-not-found")},
        {"/workspaces/" + ids[0] + "/open?methodId=" + nobody, failure("method-not-found")},
        {"/workspaces/" + ids[1] + "/open", failure("default-method-not-found")},
        {"/workspaces/" + dashed + "/open", failure("failed-to-open")},  // a root read as an option is not started
        {"/workspaces/" + nobody + "/open?methodId=nope", "closed"},     // both ids are parsed first
        {"/workspaces/nope/open", "closed"},
    };
    for (const auto& c : cases) {
      const std::string outcome = co_await openOnce(area, c.target);
      EXPECT_EQ(outcome, c.outcome) << c.target;
    }
    auto usages = [&]() -> Task<size_t> {
      size_t count = 0;
      co_await ChangeFuncs::change([&](const tendrildb::ChangeScope&) { count = app::workspaces::open::OpenMethodUsageEntity::type().all().size(); });
      co_return count;
    };
    const auto got20 = co_await usages();
    EXPECT_EQ(got20, 0u);

    // Without a method id the best-placed method opens it: its tool gets the root as its one argument,
    // and the usage and the workspace's time are recorded before "success" leaves.
    auto live = co_await area.connect("/workspaces");
    const auto got21 = co_await Area::read(*live);
    EXPECT_TRUE(got21.at(0).at("lastModified").is_null());
    const auto got22 = co_await openOnce(area, "/workspaces/" + ids[0] + "/open");
    EXPECT_EQ(got22, R"({"type":"success"})");
    auto launched = [&]() -> Task<app::daemon::applications::testing::LaunchReport> { co_return fake.awaitLaunch(); };
    const auto report = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), launched);
    EXPECT_EQ(report.args, std::vector<std::string>{"/w/one"});
    const auto got23 = co_await usages();
    EXPECT_EQ(got23, 1u);
    const auto got24 = co_await Area::read(*live);
    EXPECT_EQ(got24.at(0).at("lastModified"), kNowMillis);
    const auto got25 = co_await openOnce(area, "/workspaces/" + ids[0] + "/open?methodId=" + method);
    EXPECT_EQ(got25, R"({"type":"success"})");
    co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), launched);
    const auto kept = co_await usages();
    EXPECT_EQ(kept, 1u);  // the same pair keeps one record
  });
}

}  // namespace
}  // namespace area_testing
