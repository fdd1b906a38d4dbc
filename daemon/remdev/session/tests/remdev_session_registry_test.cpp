// The registry of live sessions: replacement in place, removal, the lookups of a session with a
// connected thin client, and concurrent additions.

#include "daemon/remdev/session/session_registry.h"
#include "daemon/remdev/session/tests/session_kernel.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

using namespace session_state;
using namespace testing;

// Drives a session registry with sessions built inside a test kernel and checks the order of its
// map, replacement by id and the search for a session whose thin client is connected. Each session
// gets its own scripted runner, and the registry's current map is flattened to a list of ids, so
// order is part of what is compared. One test takes a single registry through a fixed sequence in
// which each expectation depends on the steps before it; the other adds from several threads.
std::vector<std::string> idsOf(const RemDevSessionRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& [id, session] : *registry.sessions().Get()) ids.push_back(id);
  return ids;
}

// Pass stored as false for a second session object under an id that an earlier call has already
// stored, as a2 does with "a".
rt::Task<RemDevSessionPtr> sessionOf(rt::Scope scope, std::string id, RemDevSessionState state, bool stored = true) {
  SessionSetup setup;
  setup.id = std::move(id);
  setup.storeEntity = stored;
  setup.deployment = TestDeployment();
  setup.initialState = std::move(state);
  const auto runner = std::make_shared<ScriptedRunner>();
  co_return co_await MakeSession(scope, runner, setup);
}

TEST(RemDevSessionRegistry, ReplacesInPlaceRemovesAndFindsTheFirstSessionWithAClient) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    RemDevSessionRegistry registry;
    const RemDevSessionState deployed = Deployed{"ch-1", "1", std::nullopt};
    const RemDevSessionState created = Created{};
    const auto a = co_await sessionOf(scope, "a", created);
    const auto b = co_await sessionOf(scope, "b", deployed);
    const auto c = co_await sessionOf(scope, "c", deployed);
    const auto a2 = co_await sessionOf(scope, "a", created, false);
    registry.add(a);
    registry.add(b);
    registry.add(c);
    registry.add(a2);
    EXPECT_EQ(idsOf(registry), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(registry.get("a"), a2);
    const SessionMap before = registry.sessions().Get();
    registry.remove("nobody");
    EXPECT_EQ(registry.sessions().Get(), before);

    const auto environment = a->environmentId();  // all sessions of the fixture share one environment
    EXPECT_EQ(registry.findWithConnectedClient(environment), nullptr);
    EXPECT_TRUE(c->connections()->tryAcquire(true));
    EXPECT_TRUE(a2->connections()->tryAcquire(false));  // a controller is not a thin client
    // a2 comes first in the map but holds only a controller, so the search passes over it and
    // reaches c.
    EXPECT_EQ(registry.findWithConnectedClient(environment), c);
    EXPECT_TRUE(a2->connections()->tryAcquire(true));
    // Both a2 and c now have a thin client, and the earlier place decides: a2 kept the slot of the
    // session it replaced.
    EXPECT_EQ(registry.findWithConnectedClient(environment), a2);
    // By channel: only Deployed sessions of that channel count.
    EXPECT_EQ(registry.findWithConnectedClient(environment, "ch-1"), c);
    EXPECT_EQ(registry.findWithConnectedClient(environment, "ch-2"), nullptr);
    const auto other = app::ids::EnvironmentId::random();
    EXPECT_EQ(registry.findWithConnectedClient(other), nullptr);
    registry.remove("b");
    EXPECT_EQ(idsOf(registry), (std::vector<std::string>{"a", "c"}));
  });
}

TEST(RemDevSessionRegistry, ConcurrentAdditionsAreAllKept) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto registry = std::make_shared<RemDevSessionRegistry>();
    std::vector<RemDevSessionPtr> sessions;
    const RemDevSessionState created = Created{};
    for (int i = 0; i < 16; ++i) sessions.push_back(co_await sessionOf(scope, "s" + std::to_string(i), created));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Thread 1 adds the indexes 1, 5, 9 and 13; together the four threads add each of the 16
        // sessions once, so a smaller size means a lost addition.
        for (int i = t; i < 16; i += 4) registry->add(sessions[i]);
      });
    }
    // The threads use the sessions vector by reference, so they must end before it goes out of
    // scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(registry->sessions().Get()->size(), 16u);
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::session
