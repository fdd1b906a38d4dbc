// The broadcast ring of change events and its lag reports.

#include <gtest/gtest.h>

#include <string>

#include "ombrix/service/watching/watcher.h"

namespace {

using namespace ombrix::service::watching;
using Kind = ChangeEvent::Kind;

TEST(Watching, TheRingTellsASlowReceiverWhatItMissed) {
  auto broadcast = Broadcast::Create();
  EXPECT_FALSE(broadcast->Send({Kind::kCreate, {"before"}}));  // nobody listens
  auto receiver = broadcast->Subscribe();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(receiver->TryReceive()));
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(broadcast->Send({Kind::kModify, {std::to_string(i)}}));
  auto lagged = receiver->TryReceive();
  ASSERT_TRUE(std::holds_alternative<Broadcast::Lagged>(lagged));
  EXPECT_EQ(std::get<Broadcast::Lagged>(lagged).missed, 6u);
  for (int i = 6; i < 70; ++i) {
    auto next = receiver->TryReceive();
    ASSERT_TRUE(std::holds_alternative<ChangeEvent>(next)) << i;
    EXPECT_EQ(std::get<ChangeEvent>(next).paths.front(), std::to_string(i));
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(receiver->TryReceive()));
  auto late = broadcast->Subscribe();  // sees only what comes after it
  broadcast->Send({Kind::kRemove, {"after"}});
  EXPECT_EQ(std::get<ChangeEvent>(late->TryReceive()).paths.front(), "after");
}

}  // namespace
