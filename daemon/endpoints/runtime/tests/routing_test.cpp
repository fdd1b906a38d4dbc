#include "daemon/endpoints/runtime/server/http_server.h"

#include <gtest/gtest.h>

#include <set>
#include <optional>
#include <string>

namespace {

namespace server = app::daemon::endpoints::runtime::server;
using server::Call;
using server::http::verb;
using server::Routing;
using server::Task;

// Routes installed in this order; each handler is told apart by the name it was installed under.
struct Installed {
  verb method;  // verb::unknown: a WebSocket route
  const char* path;
};
const Installed kRoutes[] = {
    {verb::get, "/"},
    {verb::get, "/a/{x}"},
    {verb::get, "/a/fixed"},
    {verb::get, "/a/{y}/c"},
    {verb::get, "/a/b/{z}"},
    {verb::post, "/a/{x}"},
    {verb::get, "/{first}/tail"},
    {verb::get, "/{p}/{q}"},
    {verb::get, "/lit/{q}"},
    {verb::get, "/a/fixed"},  // installed again: the first stays
    {verb::unknown, "/a/{x}"},
    {verb::unknown, "/ws"},
};

Task<void> Answered() { co_return; }

class RoutingTable : public ::testing::Test {
 protected:
  RoutingTable() {
    for (const auto& r : kRoutes) {
      if (r.method == verb::unknown) {
        routing_.webSocket(r.path, [](Call&, auto&) -> Task<void> { co_return; });
        continue;
      }
      // A REST handler tells which route it is when called (the task it gives is never run).
      std::string name = std::string(to_string(r.method)) + " " + r.path;
      if (!installed_.insert(name).second) name += " (again)";
      routing_.route(r.method, r.path, [this, name](Call&) {
        called_ = name;
        return Answered();
      });
    }
  }

  // The install name of the REST route the match runs.
  std::string Called(const Routing::Match& match) {
    Call call(server::Request(verb::get, "/", 11), {});
    called_.clear();
    (void)(*match.rest)(call);
    return called_;
  }

  Routing routing_;
  std::set<std::string> installed_;
  std::string called_;
};

TEST_F(RoutingTable, LiteralsWinThenInstallOrderAndParametersAreDecoded) {
  struct Case {
    verb method;
    const char* path;
    bool upgrade;
    std::optional<std::string> route;  // the installed path, none: no match
    server::Parameters parameters;
  };
  const Case cases[] = {
      {verb::get, "/", false, "/", {}},
      {verb::get, "", false, "/", {}},
      {verb::get, "/a/fixed", false, "/a/fixed", {}},
      {verb::get, "//a//fixed/", false, "/a/fixed", {}},  // empty segments do not count
      {verb::get, "/a/other", false, "/a/{x}", {{"x", "other"}}},
      {verb::get, "/a/x%2Fy%20z", false, "/a/{x}", {{"x", "x/y z"}}},
      {verb::get, "/a/b/c", false, "/a/{y}/c", {{"y", "b"}}},  // one parameter each: the first installed
      {verb::get, "/a/b/d", false, "/a/b/{z}", {{"z", "d"}}},
      {verb::get, "/a/q/c", false, "/a/{y}/c", {{"y", "q"}}},
      {verb::get, "/zz/tail", false, "/{first}/tail", {{"first", "zz"}}},
      {verb::get, "/a/tail", false, "/a/{x}", {{"x", "tail"}}},   // literal first segment, same count: first installed
      {verb::get, "/lit/v", false, "/lit/{q}", {{"q", "v"}}},     // fewer parameters than "/{p}/{q}"
      {verb::get, "/m/n", false, "/{p}/{q}", {{"p", "m"}, {"q", "n"}}},
      {verb::post, "/a/fixed", false, "/a/{x}", {{"x", "fixed"}}},
      {verb::put, "/a/fixed", false, std::nullopt, {}},
      {verb::get, "/a/b/c/d", false, std::nullopt, {}},
      {verb::get, "/nowhere", false, std::nullopt, {}},
      {verb::get, "/a/fixed", true, "/a/{x}", {{"x", "fixed"}}},  // an upgrade only sees WebSocket routes
      {verb::get, "/ws", true, "/ws", {}},
      {verb::get, "/ws", false, std::nullopt, {}},
      {verb::get, "/", true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.method)) + " " + c.path + (c.upgrade ? " upgrade" : ""));
    const auto match = routing_.find(c.method, c.path, c.upgrade);
    ASSERT_EQ(match.has_value(), c.route.has_value());
    if (!match) continue;
    EXPECT_EQ(match->rest != nullptr, !c.upgrade);
    EXPECT_EQ(match->webSocket != nullptr, c.upgrade);
    EXPECT_EQ(match->parameters, c.parameters);
    if (match->rest) {
      EXPECT_EQ(Called(*match), std::string(to_string(c.method)) + " " + *c.route);
    }
  }
}

}  // namespace
