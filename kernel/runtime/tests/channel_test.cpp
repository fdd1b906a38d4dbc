#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;

template <class F>
auto RunTest(F&& body) {
  return RunBlocking(std::forward<F>(body), Context(TestDispatcher::Create()));
}

TEST(ChannelTest, RendezvousHandsOverInOrder) {
  std::vector<int> got = RunTest([](Scope scope) -> Task<std::vector<int>> {
    Channel<int> ch;
    scope.Launch([ch]() -> Task<void> {
      for (int i = 0; i < 5; ++i) co_await ch.Send(i);
      ch.Close();
    });
    std::vector<int> out;
    while (true) {
      auto r = co_await ch.ReceiveCatching();
      if (r.IsClosed()) break;
      out.push_back(r.Value());
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ChannelTest, SelectIsBiased) {
  int first = RunTest([](Scope) -> Task<int> {
    Channel<int> a(kUnlimited), b(kUnlimited);
    a.TrySend(1);
    b.TrySend(2);
    auto ra = a.OnReceive();
    auto rb = b.OnReceive();
    co_return co_await Select(ra, rb);
  });
  EXPECT_EQ(first, 0);
}

}  // namespace
}  // namespace quill::runtime
