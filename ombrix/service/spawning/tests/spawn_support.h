#pragma once
// Helpers of the spawn tests on both platforms: a body run on the agent's runtime, and a child's
// stream read to its end.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/spawning/executor.h"

namespace ombrix::service::spawning::testing {

inline void RunOnAgent(std::function<boost::asio::awaitable<void>()> body) {
  lifecycle::AgentRuntime runtime(2);
  runtime.BlockOn(body());
}

// Everything `reader` yields until the end of its stream; a failed read fails the case.
inline boost::asio::awaitable<std::string> ReadAll(AsyncReader& reader) {
  std::string text;
  std::uint8_t chunk[4096];
  for (;;) {
    auto outcome = co_await reader.ReadSome(chunk);
    EXPECT_EQ(outcome.error, 0);
    if (outcome.error != 0 || outcome.count == 0) co_return text;
    text.append(reinterpret_cast<const char*>(chunk), outcome.count);
  }
}

}  // namespace ombrix::service::spawning::testing
