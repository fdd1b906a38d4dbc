// The connection state: its text forms, equality of Connected by identity, and the wait for a connected
// transport, which fails on a failed connection unless the task ignores failures, and always on Closed.
#include "daemon/toolagent/client/connection_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::agent::client;
namespace rt = quill::runtime;
using quill::runtime::Task;

// Blocks the test thread until the coroutine ends, with the default dispatcher as its context. A
// failure of the task comes out of this call as an exception, which the try blocks below rely on.
template <class F>
auto RunTask(F body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

TEST(AgentConnectionState, TextFormsAndEquality) {
  EXPECT_EQ(toString(AgentConnectionState(state::Connecting{})), "Connecting");
  EXPECT_EQ(toString(AgentConnectionState(state::Closed{})), "Closed");
  EXPECT_EQ(toString(AgentConnectionState(state::ConnectionFailure{DroppedByAgent{}})), "ConnectionFailure(reason=DroppedByAgent)");
  auto details = std::make_shared<AgentConnection>();
  details->rest = AgentEndpoint{"127.0.0.1", 4711};
  details->authToken = app::daemon::endpoints::runtime::shared::SecretText{"secret-token"};
  const AgentConnectionState connected = state::Connected{nullptr, details, nullptr};
  const std::string text = toString(connected);
  EXPECT_THAT(text, testing::StartsWith("Connected(apiHttpClient=null, connectionDetails=AgentConnection(rest=AgentEndpoint(host=127.0.0.1, port=4711)"));
  EXPECT_THAT(text, testing::EndsWith(", systemConnectionJob=null)"));
  // The printed form includes the connection details, so this guards against the token leaking
  // through them into logs.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("secret-token")));
  const auto job = rt::Job::Create();
  // Details are the same pointer on both sides here, so the job alone makes the two states differ.
  EXPECT_NE(connected, AgentConnectionState(state::Connected{nullptr, details, job})) << "another task object";
  EXPECT_NE(connected, AgentConnectionState(state::Connected{nullptr, std::make_shared<AgentConnection>(*details), nullptr}))
      << "equal details, another object";
  EXPECT_EQ(connected, AgentConnectionState(state::Connected{nullptr, details, nullptr}));
  job->Complete();
}

TEST(AgentConnectionState, TheWaitFailsOnAFailedConnectionUnlessFailuresAreIgnored) {
  // The failure is already the current value when the wait starts, so no later Set is needed to
  // make it fail.
  AgentConnectionStateVar var(state::ConnectionFailure{DroppedByAgent{}});
  std::string outside;
  try {
    RunTask([&]() -> Task<void> { co_await impl::awaitConnected(var); });
  } catch (const AgentFailure& e) {
    outside = e.what();
  }
  EXPECT_EQ(outside, "Agent dropped connection");

  auto details = std::make_shared<AgentConnection>();
  const std::shared_ptr<const AgentConnection> got = RunTask([&]() -> Task<std::shared_ptr<const AgentConnection>> {
    std::shared_ptr<const AgentConnection> seen;
    // The wait handed to ignoreFailures returns nothing, so the details travel out through the
    // captured `seen`.
    std::function<Task<void>()> wait = [&]() -> Task<void> { seen = (co_await impl::awaitConnected(var)).connectionDetails; };
    auto scope = co_await rt::CurrentScope();
    auto ignoring = [wait]() -> Task<void> { co_await AgentClientFuncs::ignoreFailures(wait); };
    auto waiter = scope.Launch(ignoring, rt::Start::kUndispatched);  // waiting on the failure before it moves on
    // Of the three new states the last alone carries details, so `seen` can equal `details` only
    // if neither the initial failure nor the second one ended the wait.
    var.Set(state::Connecting{});
    var.Set(state::ConnectionFailure{DroppedByAgent{}});
    var.Set(state::Connected{nullptr, details, nullptr});
    co_await rt::Join(waiter);
    co_return seen;
  });
  // This compares pointers, not contents: the waiter has to hand out the very object that was set.
  EXPECT_EQ(got, details);

  // The same wrapper that rode over two failures above must let this state through as an
  // exception.
  var.Set(state::Closed{});
  bool closed = false;
  try {
    std::function<Task<void>()> wait = [&]() -> Task<void> { co_await impl::awaitConnected(var); };
    RunTask([&]() -> Task<void> { co_await AgentClientFuncs::ignoreFailures(wait); });
  } catch (const AgentClosedException& e) {
    // The flag needs both the exception type and its text; a wait that simply returned would leave
    // it false.
    closed = std::string(e.what()) == "Agent connection closed";
  }
  EXPECT_TRUE(closed);
}

}  // namespace
