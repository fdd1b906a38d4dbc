#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using testing::EventLog;
using testing::RunTest;
using quill::util::IllegalStateException;

// Receives until the channel is closed, logging "got N" and then how it ended.
Task<void> Drain(Channel<int> ch, EventLog& log) {
  while (true) {
    auto r = co_await ch.ReceiveCatching();
    if (r.IsClosed()) {
      log.Add("closed " + Describe(r.Cause()));
      co_return;
    }
    log.Add("got " + std::to_string(r.Value()));
  }
}

struct Scenario {
  const char* name;
  std::function<Task<void>(Scope, EventLog&)> body;
  std::vector<std::string> events;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ChannelScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ChannelScenarioTest, Runs) {
  EventLog log;
  const std::string outcome =
      testing::Outcome([&] { RunTest([&](Scope s) { return GetParam().body(s, log); }); });
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(log.events(), GetParam().events);
}

const Scenario kChannelScenarios[] = {
    {"RendezvousSendWaitsForReceiver",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> ch;
       scope.Launch([&, ch]() -> Task<void> {
         co_await ch.Send(1);
         log.Add("sent 1");
       });
       co_await Delay(10ms);
       log.Add("receiving");
       log.Add("got " + std::to_string(co_await ch.Receive()));
     },
     {"receiving", "got 1", "sent 1"}},
    {"BufferedSendWaitsOnlyWhenFull",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> ch(2);
       scope.Launch([&, ch]() -> Task<void> {
         for (int i = 1; i <= 3; ++i) {
           co_await ch.Send(i);
           log.Add("sent " + std::to_string(i));
         }
       });
       co_await Delay(10ms);
       log.Add("got " + std::to_string(co_await ch.Receive()));
       co_await Delay(10ms);
     },
     {"sent 1", "sent 2", "got 1", "sent 3"}},
    {"DefaultBufferHolds64",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> ch(kBuffered);
       int accepted = 0;
       while (ch.TrySend(accepted).IsSuccess()) ++accepted;
       log.Add(std::to_string(accepted));
       co_return;
     },
     {"64"}},
    {"UnlimitedNeverWaits",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> ch(kUnlimited);
       for (int i = 0; i < 1000; ++i) co_await ch.Send(i);
       ch.Close();
       int sum = 0;
       while (true) {
         auto r = co_await ch.ReceiveCatching();
         if (r.IsClosed()) break;
         sum += r.Value();
       }
       log.Add(std::to_string(sum));
     },
     {"499500"}},
    {"ConflatedKeepsLatest",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> ch(kConflated);
       co_await ch.Send(1);
       co_await ch.Send(2);
       co_await ch.Send(3);
       log.Add("got " + std::to_string(co_await ch.Receive()));
       log.Add(ch.TryReceive().IsSuccess() ? "more" : "empty");
     },
     {"got 3", "empty"}},
    {"CloseDeliversBufferedElementsThenEnds",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> ch(4);
       co_await ch.Send(1);
       co_await ch.Send(2);
       log.Add(ch.Close() ? "closed" : "not closed");
       log.Add(ch.Close() ? "closed again" : "already closed");
       log.Add(ch.IsClosedForSend() ? "closed for send" : "open for send");
       log.Add(ch.IsClosedForReceive() ? "closed for receive" : "open for receive");
       co_await Drain(ch, log);
       log.Add(ch.IsClosedForReceive() ? "closed for receive" : "open for receive");
     },
     {"closed", "already closed", "closed for send", "open for receive", "got 1", "got 2", "closed ok",
      "closed for receive"}},
    {"ReceiveOnClosedChannelThrows",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> plain, with_cause;
       plain.Close();
       with_cause.Close(MakeError<IllegalStateException>("producer failed"));
       for (auto ch : {plain, with_cause}) {
         try {
           co_await ch.Receive();
         } catch (...) {
           log.Add(Describe(std::current_exception()));
         }
       }
     },
     {"ClosedReceiveChannelException: Channel was closed", "IllegalStateException: producer failed"}},
    {"SendOnClosedChannelThrows",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> ch(kUnlimited);
       ch.Close();
       try {
         co_await ch.Send(1);
       } catch (...) {
         log.Add(Describe(std::current_exception()));
       }
       log.Add(ch.TrySend(2).IsClosed() ? "try-send closed" : "try-send open");
     },
     {"ClosedSendChannelException: Channel was closed", "try-send closed"}},
    {"CloseWakesWaitingReceivers",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> ch;
       scope.Launch([&, ch]() -> Task<void> { co_await Drain(ch, log); });
       co_await Delay(1ms);
       ch.Close();
     },
     {"closed ok"}},
    {"CancelDiscardsBufferAndFailsWaitingSenders",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> ch(1);
       co_await ch.Send(1);
       scope.Launch([&, ch]() -> Task<void> {
         try {
           co_await ch.Send(2);
         } catch (...) {
           log.Add("sender " + Describe(std::current_exception()));
         }
       });
       co_await Delay(1ms);
       ch.Cancel(MakeError<IllegalStateException>("stop"));
       co_await Delay(1ms);
       auto r = ch.TryReceive();
       log.Add(r.IsClosed() ? "receiver " + Describe(r.Cause()) : "receiver got a value");
       log.Add(quill::util::FindCause<IllegalStateException>(r.Cause()) ? "cause kept" : "cause lost");
     },
     {"sender CancellationException: Channel was cancelled", "receiver CancellationException: Channel was cancelled",
      "cause kept"}},
    {"TryOperationsReportFullAndEmpty",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> ch(1);
       log.Add(ch.TryReceive().IsFailure() && !ch.TryReceive().IsClosed() ? "empty" : "?");
       log.Add(ch.TrySend(1).IsSuccess() ? "sent" : "?");
       log.Add(ch.TrySend(2).IsFailure() && !ch.TrySend(2).IsClosed() ? "full" : "?");
       auto r = ch.TryReceive();
       log.Add(r.IsSuccess() ? "got " + std::to_string(r.Value()) : "?");
       co_return;
     },
     {"empty", "sent", "full", "got 1"}},
    {"TrySendHandsToWaitingReceiverOfRendezvous",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> ch;
       log.Add(ch.TrySend(1).IsFailure() ? "no receiver" : "?");
       scope.Launch([&, ch]() -> Task<void> { log.Add("got " + std::to_string(co_await ch.Receive())); });
       co_await Delay(1ms);
       log.Add(ch.TrySend(2).IsSuccess() ? "handed over" : "?");
       co_await Delay(1ms);
     },
     {"no receiver", "handed over", "got 2"}},
    {"CancelledReceiverLosesNoElement",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> ch;
       auto receiver = scope.Launch([&, ch]() -> Task<void> {
         co_await ch.Receive();
         log.Add("first receiver got it");
       });
       co_await Delay(1ms);
       receiver->Cancel();
       scope.Launch([&, ch]() -> Task<void> { log.Add("second got " + std::to_string(co_await ch.Receive())); });
       co_await Delay(1ms);
       co_await ch.Send(5);
       co_await Delay(1ms);
     },
     {"second got 5"}},
    {"SelectPrefersEarlierReadyClause",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> a(kUnlimited), b(kUnlimited);
       for (int i = 0; i < 2; ++i) {
         co_await a.Send(10 + i);
         co_await b.Send(20 + i);
       }
       for (int i = 0; i < 4; ++i) {
         auto ra = a.OnReceive();
         auto rb = b.OnReceive();
         const int which = co_await Select(ra, rb);
         log.Add(std::to_string(which == 0 ? ra.result().Value() : rb.result().Value()));
       }
     },
     {"10", "11", "20", "21"}},
    {"SelectWaitsForWhicheverComesFirst",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> a, b;
       scope.Launch([b]() -> Task<void> {
         co_await Delay(5ms);
         co_await b.Send(2);
       });
       scope.Launch([a]() -> Task<void> {
         co_await Delay(10ms);
         co_await a.Send(1);
       });
       for (int i = 0; i < 2; ++i) {
         auto ra = a.OnReceive();
         auto rb = b.OnReceive();
         const int which = co_await Select(ra, rb);
         log.Add(which == 0 ? "a " + std::to_string(ra.result().Value()) : "b " + std::to_string(rb.result().Value()));
       }
     },
     {"b 2", "a 1"}},
    {"SelectSendAndReceiveAgainstWaitingPeers",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> in, out;
       scope.Launch([&, out]() -> Task<void> {
         co_await Delay(5ms);
         log.Add("peer got " + std::to_string(co_await out.Receive()));
       });
       auto receive = in.OnReceive();
       auto send = out.OnSend(7);
       log.Add("clause " + std::to_string(co_await Select(receive, send)));
       co_await Delay(1ms);
     },
     // The peer takes the value from the waiting select and goes on before the select resumes.
     {"peer got 7", "clause 1"}},
    {"SelectReportsClosedChannel",
     [](Scope, EventLog& log) -> Task<void> {
       Channel<int> a, b;
       b.Close();
       auto ra = a.OnReceive();
       auto rb = b.OnReceive();
       const int which = co_await Select(ra, rb);
       log.Add(std::to_string(which) + (rb.result().IsClosed() ? " closed" : " open"));
     },
     {"1 closed"}},
    {"SelectOverBothEndsOfOneChannelNeverPairsWithItself",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> ch;
       scope.Launch([&, ch]() -> Task<void> {
         co_await Delay(5ms);
         log.Add("peer got " + std::to_string(co_await ch.Receive()));
       });
       auto send = ch.OnSend(4);
       auto receive = ch.OnReceive();
       log.Add("clause " + std::to_string(co_await Select(send, receive)));
     },
     {"peer got 4", "clause 0"}},
    {"SelectIsCancellable",
     [](Scope scope, EventLog& log) -> Task<void> {
       Channel<int> a, b;
       auto job = scope.Launch([&, a, b]() -> Task<void> {
         auto ra = a.OnReceive();
         auto rb = b.OnReceive();
         try {
           co_await Select(ra, rb);
         } catch (const CancellationException&) {
           log.Add("select cancelled");
         }
       });
       co_await Delay(1ms);
       job->Cancel();
       co_await Join(job);
       log.Add(a.TrySend(1).IsFailure() && b.TrySend(1).IsFailure() ? "no receivers left" : "stale receiver");
     },
     {"select cancelled", "no receivers left"}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, ChannelScenarioTest, ::testing::ValuesIn(kChannelScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelTest, ElementsOfMoveOnlyTypesPassThrough) {
  auto value = RunTest([](Scope scope) -> Task<std::unique_ptr<int>> {
    Channel<std::unique_ptr<int>> ch;
    scope.Launch([ch]() -> Task<void> { co_await ch.Send(std::make_unique<int>(9)); });
    co_return co_await ch.Receive();
  });
  EXPECT_EQ(*value, 9);
}

}  // namespace
}  // namespace quill::runtime
