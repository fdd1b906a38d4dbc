// The /workspaces REST routes over a real socket, with workspaces and open methods reported through
// /larkspur as an IDE reports them.

#include "area_fixture.h"

#include "daemon/entities/testsupport/entities_test_support.h"

namespace area_testing {
namespace {

using app::workspaces::open::DefaultOpenMethodEntity;
using app::workspaces::open::OpenMethodUsageEntity;

// Entities counted in the latest database.
Task<std::pair<size_t, size_t>> defaultsAndUsages() {
  // First the stored defaults, then the stored usages. The lambda fills this local by reference,
  // which is valid because the change is awaited before the coroutine returns.
  std::pair<size_t, size_t> counts;
  co_await ChangeFuncs::change([&counts](const tendrildb::ChangeScope&) {
    counts = {DefaultOpenMethodEntity::type().all().size(), OpenMethodUsageEntity::type().all().size()};
  });
  co_return counts;
}

TEST(WorkspacesRest, ListsHidesFavoursAndAnswersRoots) {
  InArea([](Area& area) -> Task<void> {
    const ordered_json batch26 = ordered_json::array({Entry("/home/u/alpha", "alpha"), Entry("/home/u/beta", "beta")});
    // The ids come back in the order of the entries: ids[0] is alpha and ids[1] is beta in all
    // that follows.
    const auto ids = co_await area.report(batch26);
    const auto listed = co_await area.json("GET", "/workspaces");
    EXPECT_EQ(listed.size(), 2u);
    const auto& first = listed.at(0);
    // ordered_json keeps the order of the text it parsed, so this checks the order of the fields
    // as sent. It also shows that unset optional fields are written as null, not left out.
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "location", "environmentId", "favorite", "lastModified", "icon", "hidden"}));
    EXPECT_EQ(first.at("favorite"), false);
    EXPECT_TRUE(first.at("lastModified").is_null() && first.at("icon").is_null() && first.at("hidden").is_null());
    EXPECT_EQ(first.at("location"), "/home/u/alpha");  // a new workspace's location is its root

    // Writes answer 200 with an empty body; the query's "id" wins over the path's.
    const auto hide = co_await area.http("PUT", "/workspaces/" + ids[0] + "/hide?id=" + ids[1]);
    EXPECT_EQ(hide.status, 200);
    EXPECT_EQ(hide.body, "");
    const auto favorite = co_await area.http("PUT", "/workspaces/" + ids[0] + "/favorite", R"({"favorite":true})");
    EXPECT_EQ(favorite.status, 200);
    const auto after = co_await area.json("GET", "/workspaces?id=" + ids[0] + "&id=" + ids[1]);
    // The hide request named alpha in the path and beta in the query. Alpha still being visible
    // here, and beta hidden below, shows which id was used.
    EXPECT_TRUE(after.at(0).at("hidden").is_null());
    // The exact value can be compared because the fixture gives the servers a clock that stands
    // still.
    EXPECT_EQ(after.at(1).at("hidden"), kNowMillis);
    EXPECT_EQ(after.at(0).at("favorite"), true);
    // false is stored as false.
    co_await area.http("PUT", "/workspaces/" + ids[0] + "/favorite", R"({"favorite":false})");
    const auto got27 = co_await area.json("GET", "/workspaces?id=" + ids[0]);
    EXPECT_EQ(got27.at(0).at("favorite"), false);

    const auto roots = co_await area.http("GET", "/workspaces/" + ids[1] + "/roots");
    EXPECT_EQ(roots.status, 200);
    // Compared as raw text, so the place of the "type" tag after the path is checked as well.
    EXPECT_EQ(roots.body, R"([{"path":"/home/u/beta","type":"local"}])");
    const auto missing = co_await area.http("GET", "/workspaces/0190f5a0-0000-7000-8000-000000000000/roots");
    // An unknown workspace is told apart from one without roots: it answers 204 with no body, not
    // an empty array.
    EXPECT_EQ(missing.status, 204);
    EXPECT_EQ(missing.body, "");

    // A well-formed id that names nothing changes nothing; hidden workspaces stay listed.
    const auto got28 = co_await area.http("PUT", "/workspaces/0190f5a0-0000-7000-8000-000000000000/hide");
    EXPECT_EQ(got28.status, 200);
    const auto got29 = co_await area.json("GET", "/workspaces");
    EXPECT_EQ(got29.size(), 2u);
    // "open-methods" is no id.
    const auto notAnId = co_await area.http("DELETE", "/workspaces/open-methods");
    EXPECT_EQ(notAnId.status, 400);
  });
}

// Ids in either of their two forms, either case; near misses are refused with 400.
TEST(WorkspacesRest, ParsesIdsInTheirTwoForms) {
  InArea([](Area& area) -> Task<void> {
    const ordered_json batch30 = ordered_json::array({Entry("/w/one", "one")});
    const auto ids = co_await area.report(batch30);
    const std::string id = ids[0];
    std::string upper = id, plain;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Dropping the four hyphens of the 36-character form leaves the second form, 32 hexadecimal
    // digits.
    for (const char c : id) {
      if (c != '-') plain += c;
    }
    // `found` is the number of workspaces listed and is compared only when the answer is 200.
    struct Case {
      std::string text;
      int status;
      size_t found;
    };
    // The fourth case separates an unknown id from a malformed one: it is well formed, so it gives
    // 200 and an empty list. The near misses each break one thing. With an id starting
    // "0190f5a0-1234-", the shifted hyphen gives "0190f5a01-234-", which keeps the length of 36
    // and fails on position alone.
    const std::vector<Case> cases = {
        {id, 200, 1},
        {upper, 200, 1},
        {plain, 200, 1},
        {"0190f5a0-0000-7000-8000-000000000000", 200, 0},
        {"", 400, 0},
        {"%20" + id, 400, 0},
        {id.substr(0, 35), 400, 0},
        {id.substr(0, 8) + id.substr(9, 1) + "-" + id.substr(10), 400, 0},  // a hyphen one place off
        {"g" + id.substr(1), 400, 0},
        {plain.substr(0, 31) + "x", 400, 0},
    };
    for (const auto& c : cases) {
      const auto answer = co_await area.http("GET", "/workspaces?id=" + c.text);
      EXPECT_EQ(answer.status, c.status) << c.text << ": " << answer.body;
      // Only successful answers are parsed, since nothing here relies on the body of a refusal
      // being JSON.
      if (answer.status == 200) {
        const auto listed = ordered_json::parse(answer.body);
        EXPECT_EQ(listed.size(), c.found) << c.text;
        if (!listed.empty()) {  // written in the lower-case hyphenated form
          EXPECT_EQ(listed.at(0).at("id"), id);
        }
      }
    }
  });
}

TEST(WorkspacesRest, OrdersOpenMethodsAndCascadesDeletions) {
  InArea([](Area& area) -> Task<void> {
    // The product codes decide which methods open a workspace: "one" goes with the two LK methods
    // below and "two" with the PY method.
    const ordered_json batch31 = ordered_json::array({Entry("/w/one", "one", {"LK"}), Entry("/w/two", "two", {"PY"})});
    const auto ids = co_await area.report(batch31);
    const std::string local = co_await area.method("/opt/lk/bin/lk.sh", "Larkspur", "LK");
    const std::string other = co_await area.method("/opt/lk2/bin/lk.sh", "Larkspur Two", "LK");
    const std::string python = co_await area.method("/opt/py/bin/py.sh", "Python", "PY");

    // Without a workspace every method, in the database's order; with one, only those that open it.
    const auto got32 = co_await area.json("GET", "/workspaces/open-methods");
    EXPECT_EQ(got32.size(), 3u);
    const auto forOne = co_await area.json("GET", "/workspaces/open-methods?workspaceId=" + ids[0]);
    // Ends the body on a wrong size, because at(0) on an empty array would throw instead of
    // reporting a plain failure.
    CO_ASSERT_TRUE((forOne.size()) == (2u));
    // "Larkspur" is a prefix of "Larkspur Two" and so sorts before it; descending order puts the
    // longer title first.
    EXPECT_EQ(forOne.at(0).at("title"), "Larkspur Two");  // never used: titles descending
    EXPECT_EQ(forOne.at(0).at("icon"), nullptr);
    const auto got33 = co_await area.json("GET", "/workspaces/open-methods?workspaceId=0190f5a0-0000-7000-8000-000000000000");
    EXPECT_EQ(got33, ordered_json::array());

    // The default comes first; a malformed method id is parsed only for an existing workspace.
    const auto got34 = co_await area.http("PUT", "/workspaces/0190f5a0-0000-7000-8000-000000000000/default-open-method", R"({"openMethodId":"x"})");
    EXPECT_EQ(got34.status, 200);
    const auto got35 = co_await area.http("PUT", "/workspaces/" + ids[0] + "/default-open-method", R"({"openMethodId":"x"})");
    EXPECT_EQ(got35.status, 400);
    // Two defaults are set in turn for one workspace. The second must replace the first, which the
    // count of one default further down confirms.
    const auto got36 = co_await area.http("PUT", "/workspaces/" + ids[0] + "/default-open-method", R"({"openMethodId":")" + other + "\"}");
    EXPECT_EQ(got36.status, 200);
    const auto got37 = co_await area.http("PUT", "/workspaces/" + ids[0] + "/default-open-method", R"({"openMethodId":")" + local + "\"}");
    EXPECT_EQ(got37.status, 200);
    const auto got38 = co_await area.json("GET", "/workspaces/open-methods?workspaceId=" + ids[0]);
    // By title alone this method would come second, as it did before, so its first place is due to
    // being the default.
    EXPECT_EQ(got38.at(0).at("id"), local);

    // Usages: one malformed id stores none of the batch; a missing workspace is skipped; the later time wins.
    const std::string bad = R"({"usages":[{"workspaceId":")" + ids[1] + R"(","openMethodId":")" + python +
                            R"(","lastOpenedAt":5},{"workspaceId":"nope","openMethodId":"x","lastOpenedAt":1}]})";
    const auto got39 = co_await area.http("POST", "/workspaces/open-method-usages/batch", bad);
    EXPECT_EQ(got39.status, 400);
    const auto got40 = co_await defaultsAndUsages();
    // The first usage of the batch was valid on its own, so a count of zero shows that nothing was
    // kept from before the malformed entry.
    EXPECT_EQ(got40.second, 0u);
    const std::string good = R"({"usages":[{"workspaceId":")" + ids[0] + R"(","openMethodId":")" + other +
                             R"(","lastOpenedAt":20},{"workspaceId":")" + ids[0] + R"(","openMethodId":")" + other +
                             R"(","lastOpenedAt":10},{"workspaceId":"0190f5a0-0000-7000-8000-000000000000","openMethodId":"x","lastOpenedAt":1},)"
                             R"({"workspaceId":")" + ids[1] + R"(","openMethodId":")" + python + R"(","lastOpenedAt":7}]})";
    const auto got41 = co_await area.http("POST", "/workspaces/open-method-usages/batch", good);
    EXPECT_EQ(got41.status, 200);
    const auto got42 = co_await defaultsAndUsages();
    // Four usages leave two: the pair for the first workspace shares one record, the unknown
    // workspace is skipped together with its malformed method id, and the Python usage is the
    // second record.
    EXPECT_EQ(got42, (std::pair<size_t, size_t>{1, 2}));
    // An empty list is a valid batch that does nothing, whereas null in place of the list is
    // refused.
    const auto got43 = co_await area.http("POST", "/workspaces/open-method-usages/batch", R"({"usages":[]})");
    EXPECT_EQ(got43.status, 200);
    const auto got44 = co_await area.http("POST", "/workspaces/open-method-usages/batch", R"({"usages":null})");
    EXPECT_EQ(got44.status, 400);

    // Deleting the default method drops the default and its usages; deleting a workspace drops its usages.
    const auto got45 = co_await area.http("DELETE", "/workspaces/open-methods/" + local);
    EXPECT_EQ(got45.status, 200);
    const auto got46 = co_await defaultsAndUsages();
    // Both usages remain because they belong to the other two methods; the deleted one had been
    // made the default but never reported as used.
    EXPECT_EQ(got46, (std::pair<size_t, size_t>{0, 2}));
    const auto got47 = co_await area.http("DELETE", "/workspaces/" + ids[0]);
    EXPECT_EQ(got47.status, 200);
    const auto got48 = co_await defaultsAndUsages();
    // The usage of the first workspace goes with it, and the Python usage of the second workspace
    // is the one left.
    EXPECT_EQ(got48, (std::pair<size_t, size_t>{0, 1}));
    const auto got49 = co_await area.http("GET", "/workspaces/" + ids[0] + "/roots");
    // A deleted workspace answers just like one that never existed.
    EXPECT_EQ(got49.status, 204);
  });
}

// Each operation but the roots listing writes its line first, also when it then fails.
TEST(WorkspacesRest, LogsEachOperationOnce) {
  // Declared before the area is served, so it captures from the first request on and outlives the
  // body that refers to it.
  app::entities::testing::CapturedLog log;
  InArea([&log](Area& area) -> Task<void> {
    // No workspace is reported in this test, so both ids are well formed but name nothing. The
    // lines are expected all the same.
    const std::string a = "0190f5a0-0000-7000-8000-00000000000a", b = "0190f5a0-0000-7000-8000-00000000000b";
    struct Case {
      std::string method, target;
      std::optional<std::string> body;
      std::string line;
    };
    // Several cases carry ids that do not parse, such as "nope", "x" and "m", and their lines must
    // show the text as it was received. Repeated ids appear as one bracketed list, and a batch
    // appears by its size alone.
    const std::vector<Case> cases = {
        {"GET", "/workspaces?id=" + a + "&id=" + b, std::nullopt, "GET /workspaces?id=[" + a + ", " + b + "]"},
        {"GET", "/workspaces", std::nullopt, "GET /workspaces"},
        {"GET", "/workspaces/open-methods?workspaceId=" + a, std::nullopt, "GET /workspaces/open-methods?workspaceId=" + a},
        {"GET", "/workspaces/open-methods?id=" + b + "&workspaceId=" + a, std::nullopt,
         "GET /workspaces/open-methods?id=[" + b + "]&workspaceId=" + a},
        {"POST", "/workspaces/open-method-usages/batch",
         R"({"usages":[{"workspaceId":"x","openMethodId":"y","lastOpenedAt":1},{"workspaceId":"x","openMethodId":"y","lastOpenedAt":1},{"workspaceId":"x","openMethodId":"y","lastOpenedAt":1}]})",
         "POST /workspaces/open-method-usages/batch usages.size=3"},
        {"PUT", "/workspaces/" + a + "/favorite", R"({"favorite":false})", "PUT /workspaces/" + a + "/favorite (favorite=false)"},
        {"PUT", "/workspaces/" + a + "/default-open-method", R"({"openMethodId":"m"})",
         "PUT /workspaces/" + a + "/default-open-method (openMethodId=m)"},
        {"PUT", "/workspaces/nope/hide", std::nullopt, "PUT /workspaces/nope/hide"},
        {"DELETE", "/workspaces/" + a, std::nullopt, "DELETE /workspaces/" + a},
        {"DELETE", "/workspaces/open-methods/" + b, std::nullopt, "DELETE /workspaces/open-methods/" + b},
    };
    for (const auto& c : cases) {
      co_await area.http(c.method, c.target, c.body);
      const auto lines = log.messages(app::logger::Level::INFO);
      // Whole lines are compared, so "GET /workspaces" does not match the line with ids. Every
      // case expects a different line, so a count of one holds even with the lines of earlier
      // requests still in the log.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.line;
    }
    co_await area.http("GET", "/workspaces/" + a + "/roots");
    // None of the expected lines above contains "/roots", so the whole log can be searched without
    // setting earlier lines aside.
    for (const auto& line : log.messages(app::logger::Level::INFO)) EXPECT_EQ(line.find("/roots"), std::string::npos) << line;
  });
}

}  // namespace
}  // namespace area_testing
