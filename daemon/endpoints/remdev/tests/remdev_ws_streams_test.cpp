// The send-only state streams: one message per change of the source, consecutive equal messages once,
// the socket side never closed by the stream itself, and each send awaited before the next value.

#include "daemon/endpoints/remdev/tests/api_text.h"
#include "daemon/endpoints/remdev/ws_streams.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/runtime/runtime.h"
#include "kernel/runtime/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace ds = deploy::status::deployment_state;
using Stage = std::optional<AgentDeploymentStage>;

// Runs body(scope) on one event loop; what it leaves running is cancelled at its end.
template <class F>
void run(F body) {
  // A CancellationException that leaves RunBlocking is the expected end once the scope's job was
  // cancelled, so it is swallowed. Other exceptions pass through and fail the test.
  try {
    rt::RunBlocking([&]() -> rt::Task<void> {
      co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
        co_await body(scope);
        // A stream launched over a StateVar has no last value, so the scope would wait for it
        // forever if its job were not cancelled here.
        scope.job()->Cancel();
      });
    });
  } catch (const rt::CancellationException&) {
  }
}

// Every message left in a channel, as JSON.
template <class T>
std::vector<std::string> drain(const rt::Channel<T>& channel) {
  // Receiving takes the messages out, so a second drain finds nothing. TryReceive does not wait:
  // the loop stops at the first moment the channel is empty, which is why the cases call it only
  // after run has returned and the stream is done.
  std::vector<std::string> out;
  for (auto next = channel.TryReceive(); next.IsSuccess(); next = channel.TryReceive()) out.push_back(json(next.Value()));
  return out;
}

TEST(RemDevWsStreamsTest, RepeatedStagesAreSentOnceAndAStageThatComesBackAgain) {
  // Nobody receives until run has returned, so the channel must take every send without
  // suspending; a rendezvous channel would hang at the first event.
  rt::Channel<ws::AgentDeploymentEvent> outgoing(rt::kUnlimited);
  run([&](rt::Scope) -> rt::Task<void> {
    // Six values give four messages: the second Deploying and the second nullopt equal the value
    // just before them and are dropped, while the Deploying after Checking is sent again because
    // only neighbours are compared.
    const std::vector<Stage> stages = {AgentDeploymentStage::Deploying, AgentDeploymentStage::Deploying, AgentDeploymentStage::Checking,
                                       AgentDeploymentStage::Deploying, std::nullopt, std::nullopt};
    co_await RemDevStreamFuncs::sendAgentDeploymentEvents(rt::FlowOf(stages), outgoing);
  });
  EXPECT_EQ(drain(outgoing), (std::vector<std::string>{R"({"type":"deploying"})", R"({"type":"checking"})",
                                                        R"({"type":"deploying"})", R"({"type":"idle"})"}));
}

TEST(RemDevWsStreamsTest, AConnectedAgentIsReportedOnceAndADroppedClientTurnsIdleWithoutEndingTheStream) {
  rt::StateVar<Stage> stage(AgentDeploymentStage::Connected);
  rt::Channel<ws::AgentDeploymentEvent> outgoing;  // rendezvous: the stream waits for each receive
  run([&](rt::Scope scope) -> rt::Task<void> {
    // Launched rather than awaited: the stream does not return while the state is watched, and its
    // first send waits for the Receive below, which an awaited call would never reach.
    auto sending = scope.Launch([&]() -> rt::Task<void> { co_await RemDevStreamFuncs::sendAgentDeploymentEvents(stage.Watch(), outgoing); });
    auto first = co_await outgoing.Receive();
    EXPECT_EQ(json(first), R"({"type":"connected"})");
    // Each Set follows the receive of the event before it. A state keeps just its latest value, so
    // two quick Sets could hide the idle step from the stream.
    stage.Set(std::nullopt);
    auto second = co_await outgoing.Receive();
    EXPECT_EQ(json(second), R"({"type":"idle"})");
    stage.Set(AgentDeploymentStage::Connecting);
    auto third = co_await outgoing.Receive();
    EXPECT_EQ(json(third), R"({"type":"connecting"})");
    // Checked while the body still runs, because run cancels the stream as soon as the body
    // returns.
    EXPECT_TRUE(sending->IsActive());
    EXPECT_FALSE(outgoing.IsClosedForSend());
  });
}

TEST(RemDevWsStreamsTest, AFailedSendEndsTheStreamWithThatFailure) {
  rt::StateVar<Stage> stage(std::nullopt);
  rt::Channel<ws::AgentDeploymentEvent> outgoing;
  // Closed with a cause before the stream starts, so its very first send, the one for the state's
  // initial nullopt, meets the failure.
  outgoing.Close(std::make_exception_ptr(std::runtime_error("socket gone")));
  std::string failure;
  run([&](rt::Scope) -> rt::Task<void> {
    // Caught inside the body to keep the text for the check after run. A stream that swallowed the
    // failure and returned would leave the string empty and fail that check.
    try {
      co_await RemDevStreamFuncs::sendAgentDeploymentEvents(stage.Watch(), outgoing);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  EXPECT_EQ(failure, "socket gone");
}

TEST(RemDevWsStreamsTest, DeploymentStatesAreSentAsEventsAndTheStreamStaysOnTheFinalState) {
  const ds::Finished finished{"243.1", "ch", std::nullopt};
  rt::StateVar<deploy::status::BackendDeploymentState> state(ds::Idle{});
  rt::Channel<ws::BackendDeploymentEvent> outgoing;
  run([&](rt::Scope scope) -> rt::Task<void> {
    auto sending = scope.Launch([&]() -> rt::Task<void> { co_await RemDevStreamFuncs::sendDeploymentEvents(state.Watch(), outgoing); });
    auto idle = co_await outgoing.Receive();
    EXPECT_EQ(json(idle), R"({"type":"idle"})");
    state.Set(ds::Preparing{"243.1"});
    auto preparing = co_await outgoing.Receive();
    EXPECT_EQ(json(preparing), R"({"buildNumber":"243.1","type":"preparing"})");
    state.Set(finished);
    auto done = co_await outgoing.Receive();
    EXPECT_EQ(std::get<ws::backend_deployment_event::DeploymentFinished>(done).channelId, "ch");
    // Going from Finished back to Idle shows that a final state does not end the collecting: the
    // stream must still be there to report the change.
    state.Set(ds::Idle{});  // the session was dropped
    auto dropped = co_await outgoing.Receive();
    EXPECT_EQ(json(dropped), R"({"type":"idle"})");
    EXPECT_TRUE(sending->IsActive());
  });
}

TEST(RemDevWsStreamsTest, EqualConsecutiveStatesFromTheSourceGiveOneEvent) {
  rt::Channel<ws::BackendDeploymentEvent> outgoing(rt::kUnlimited);
  run([&](rt::Scope) -> rt::Task<void> {
    // States are compared by content, not just by kind: the repeated Preparing "1" is dropped, but
    // Preparing "2" is sent although it is the same alternative. Five states give three events.
    const std::vector<deploy::status::BackendDeploymentState> states = {ds::Idle{}, ds::Idle{}, ds::Preparing{"1"}, ds::Preparing{"1"},
                                                                         ds::Preparing{"2"}};
    co_await RemDevStreamFuncs::sendDeploymentEvents(rt::FlowOf(states), outgoing);
  });
  EXPECT_EQ(drain(outgoing), (std::vector<std::string>{R"({"type":"idle"})", R"({"buildNumber":"1","type":"preparing"})",
                                                        R"({"buildNumber":"2","type":"preparing"})"}));
}

TEST(RemDevWsStreamsTest, OpenProjectsAreSentWholeInTheSourcesOrder) {
  using OpenProjects = RemDevStreamFuncs::OpenProjects;
  rt::Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing(rt::kUnlimited);
  run([&](rt::Scope) -> rt::Task<void> {
    // Neither the environments nor the paths are in alphabetical order, so a stream that sorted
    // them would fail the comparison.
    const OpenProjects two = {{"e2", {"/b", "/a"}}, {"e1", {}}};
    // Four pictures give three messages. The empty first one is still sent, as "[]", the repeated
    // one is dropped, and the last, which lacks just "/a", is sent as a full list that includes
    // the unchanged e1.
    const std::vector<OpenProjects> pictures = {{}, two, two, {{"e2", {"/b"}}, {"e1", {}}}};
    co_await RemDevStreamFuncs::sendOpenProjects(rt::FlowOf(pictures), outgoing);
  });
  EXPECT_EQ(drain(outgoing), (std::vector<std::string>{
                                 "[]",
                                 R"([{"environmentId":"e2","openProjects":["/b","/a"]},{"environmentId":"e1","openProjects":[]}])",
                                 R"([{"environmentId":"e2","openProjects":["/b"]},{"environmentId":"e1","openProjects":[]}])",
                             }));
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
