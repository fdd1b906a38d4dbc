// The control channel of a deployment with real attached controllers on one event loop: a question
// with no controller, two controllers and the first decision, withdrawal on the asker's cancellation,
// the close, and SSH prompts relayed through a real prompt bridge.

#include "daemon/remdev/control/control_channel.h"

#include "applib/logger/recording_logger.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::control {
namespace {

namespace rt = quill::runtime;
namespace pe = ssh::ws::prompt_event;
namespace pa = ssh::ws::prompt_answer;
namespace os = app::daemon::openssh;
using app::logger::Level;

// One attached controller: what it received, a signal once it is attached, and its end on request.
struct Controller {
  rt::Channel<ControlEvent> received{rt::kUnlimited};
  rt::CompletableDeferred<void> attached;
  rt::CompletableDeferred<void> leave;
  rt::Deferred<std::string> done;

  ControlEventSink sink() const {
    return [received = received](ControlEvent event) -> rt::Task<void> {
      received.TrySend(std::move(event));
      co_return;
    };
  }
  // Attaches and waits until the block runs; the block returns "left" once `leave` completes.
  rt::Task<void> attach(const rt::Scope& scope, ControlConnectionManager& manager, bool prompts = false) {
    auto body = [this, &manager, prompts]() -> rt::Task<std::string> {
      auto block = [this]() -> rt::Task<std::string> {
        attached.Complete();
        co_await leave.Await();
        co_return "left";
      };
      ControlEventSink events = sink();
      co_return co_await manager.withConnection(events, prompts, block);
    };
    done = scope.Async(body);
    co_await attached.Await();
  }
  rt::Task<ControlEvent> next() { co_return co_await received.Receive(); }
  // The next event, which must be an Ask (results of co_await are bound to locals first: GCC 12).
  rt::Task<control_event::Ask> nextAsk() {
    const ControlEvent event = co_await next();
    EXPECT_TRUE(std::holds_alternative<control_event::Ask>(event)) << quill::records::ValueText(event);
    co_return std::holds_alternative<control_event::Ask>(event) ? std::get<control_event::Ask>(event) : control_event::Ask{};
  }
  std::vector<ControlEvent> pending() {
    std::vector<ControlEvent> out;
    while (true) {
      auto event = received.TryReceive();
      if (!event.IsSuccess()) return out;
      out.push_back(event.Value());
    }
  }
};

struct ControlFixture : ::testing::Test {
  std::shared_ptr<app::logger::RecordingLogger> logs = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);

  // Runs body(scope) on one event loop, under a supervising scope (a refused ask fails only its own
  // task); what the body leaves running is cancelled at its end.
  template <class F>
  void run(F body) {
    try {
      rt::RunBlocking([&]() -> rt::Task<void> {
        co_await rt::SupervisorScope([&](rt::Scope scope) -> rt::Task<void> {
          co_await body(scope);
          scope.job()->Cancel();
        });
      });
    } catch (const rt::CancellationException&) {
    }
  }
  std::string failureOf(std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

rt::Deferred<std::string> askIn(const rt::Scope& scope, ControlConnectionManager& manager, std::string scenario = "update_or_install") {
  auto asking = [&manager, scenario]() -> rt::Task<std::string> { co_return co_await manager.ask(scenario, "IDE", "243.1"); };
  return scope.Async(asking, rt::Start::kUndispatched);
}

TEST_F(ControlFixture, AQuestionWaitsForTheFirstControllerWhichReceivesItFirst) {
  ControlConnectionManager manager(nullptr);
  run([&](rt::Scope scope) -> rt::Task<void> {
    auto answer = askIn(scope, manager, "only_stop");
    EXPECT_EQ(logs->messages(Level::INFO),
              std::vector<std::string>{"No controller is connected, the question 'only_stop' waits for one"});
    Controller controller;
    co_await controller.attach(scope, manager);
    const auto ask = co_await controller.nextAsk();
    EXPECT_EQ(ask.scenario, "only_stop");
    EXPECT_EQ(ask.ideName, "IDE");
    EXPECT_EQ(ask.buildNumber, "243.1");
    EXPECT_EQ(ask.askId.size(), 36u);
    co_await manager.decide(ask.askId, "install");
    const auto decision = co_await answer.Await();
    EXPECT_EQ(decision, "install");
    const auto afterDecision = co_await controller.next();
    EXPECT_EQ(afterDecision, ControlEvent(control_event::AskWithdrawn{ask.askId}));
    controller.leave.Complete();
    const auto blockResult = co_await controller.done.Await();
    EXPECT_EQ(blockResult, "left");
  });
  EXPECT_TRUE(logs->messages(Level::WARN).empty());
}

TEST_F(ControlFixture, WithTwoControllersTheFirstDecisionWinsAndBothSeeTheWithdrawal) {
  ControlConnectionManager manager(nullptr);
  run([&](rt::Scope scope) -> rt::Task<void> {
    Controller first, second;
    co_await first.attach(scope, manager);
    co_await second.attach(scope, manager);
    EXPECT_EQ(logs->messages(Level::DEBUG),
              (std::vector<std::string>{"Controller connected, 1 in total", "Controller connected, 2 in total"}));
    auto answer = askIn(scope, manager);
    const auto ask = co_await first.nextAsk();
    const auto secondsAsk = co_await second.next();
    EXPECT_EQ(secondsAsk, ControlEvent(ask));
    co_await manager.decide(ask.askId, "update");
    co_await manager.decide(ask.askId, "install");  // before the asker has withdrawn the question
    const auto decision = co_await answer.Await();
    EXPECT_EQ(decision, "update");
    const auto firstAfter = co_await first.next();
    EXPECT_EQ(firstAfter, ControlEvent(control_event::AskWithdrawn{ask.askId}));
    const auto secondAfter = co_await second.next();
    EXPECT_EQ(secondAfter, ControlEvent(control_event::AskWithdrawn{ask.askId}));
    EXPECT_TRUE(logs->messages(Level::WARN).empty());

    co_await manager.decide(ask.askId, "late");
    co_await manager.decide("no-such-id", "x");
    EXPECT_EQ(logs->messages(Level::WARN),
              (std::vector<std::string>{"Ignoring the decision 'late' for the question '" + ask.askId + "': no such question is pending",
                                        "Ignoring the decision 'x' for the question 'no-such-id': no such question is pending"}));
  });
}

TEST_F(ControlFixture, AWrongDecisionLeavesTheQuestionWaitingAndASecondQuestionIsRefused) {
  ControlConnectionManager manager(nullptr);
  run([&](rt::Scope scope) -> rt::Task<void> {
    Controller controller;
    co_await controller.attach(scope, manager);
    auto answer = askIn(scope, manager);
    const auto ask = co_await controller.nextAsk();
    auto second = askIn(scope, manager);
    EXPECT_EQ(failureOf(second.Failure()), "A question is already pending");
    co_await manager.decide("other", "install");
    EXPECT_FALSE(answer.IsCompleted());
    co_await manager.decide(ask.askId, "install");
    const auto decision = co_await answer.Await();
    EXPECT_EQ(decision, "install");
  });
}

TEST_F(ControlFixture, CancellingTheAskerWithdrawsTheQuestionEverywhere) {
  ControlConnectionManager manager(nullptr);
  run([&](rt::Scope scope) -> rt::Task<void> {
    Controller first, second;
    co_await first.attach(scope, manager);
    co_await second.attach(scope, manager);
    auto answer = askIn(scope, manager);
    const auto ask = co_await first.nextAsk();
    co_await second.next();
    co_await rt::CancelAndJoin(answer.job());
    const auto firstAfter = co_await first.next();
    EXPECT_EQ(firstAfter, ControlEvent(control_event::AskWithdrawn{ask.askId}));
    const auto secondAfter = co_await second.next();
    EXPECT_EQ(secondAfter, ControlEvent(control_event::AskWithdrawn{ask.askId}));
    // The next question may be asked.
    auto again = askIn(scope, manager);
    co_await first.nextAsk();
    co_await rt::CancelAndJoin(again.job());
  });
}

TEST_F(ControlFixture, CloseEndsTheAskerWithItsCauseAndRefusesEverythingAfter) {
  ControlConnectionManager manager(nullptr);
  run([&](rt::Scope scope) -> rt::Task<void> {
    Controller controller;
    co_await controller.attach(scope, manager);
    auto answer = askIn(scope, manager);
    co_await controller.next();
    const auto cause = rt::MakeError<rt::CancellationException>("session dropped");
    co_await manager.close(cause);
    co_await rt::Join(answer.job());
    EXPECT_EQ(failureOf(answer.Failure()), "session dropped");
    // The pump delivered what was queued and ended: no withdrawal was sent; the block still runs.
    EXPECT_TRUE(controller.pending().empty());
    EXPECT_FALSE(controller.done.IsCompleted());

    auto late = askIn(scope, manager);
    EXPECT_EQ(failureOf(late.Failure()), "The control connection manager is closed");
    std::string refused;
    bool blockRan = false;
    try {
      auto block = [&blockRan]() -> rt::Task<void> {
        blockRan = true;
        co_return;
      };
      const ControlEventSink sink = Controller().sink();
      co_await manager.withConnection(sink, false, block);
    } catch (const quill::util::IllegalStateException& e) {
      refused = e.what();
    }
    EXPECT_EQ(refused, "The control connection manager is closed");
    EXPECT_FALSE(blockRan);

    controller.leave.Complete();
    const auto blockResult = co_await controller.done.Await();
    EXPECT_EQ(blockResult, "left");
  });
}

TEST_F(ControlFixture, AFailingSinkEndsTheAttachmentWithItsFailure) {
  ControlConnectionManager manager(nullptr);
  run([&](rt::Scope scope) -> rt::Task<void> {
    ControlEventSink failing = [](ControlEvent) -> rt::Task<void> {
      throw quill::util::IllegalStateException("socket gone");
      co_return;
    };
    auto block = []() -> rt::Task<void> { co_await rt::AwaitCancellation(); };
    auto attached = [&]() -> rt::Task<void> { co_await manager.withConnection(failing, false, block); };
    auto controller = scope.Async(attached);
    auto answer = askIn(scope, manager);
    co_await rt::Join(controller.job());
    EXPECT_EQ(failureOf(controller.Failure()), "socket gone");
    // The failed controller was detached: a new one receives the open question from the replay.
    Controller next;
    co_await next.attach(scope, manager);
    co_await next.nextAsk();
    EXPECT_EQ(logs->messages(Level::DEBUG).back(), "Controller connected, 1 in total");
    answer.Cancel();
  });
}

TEST_F(ControlFixture, PromptsReachTheControllersThatAskedAndAnyControllerMayAnswer) {
  auto bridge = std::make_shared<ssh::WebSocketPromptHandler>();
  ControlConnectionManager manager(bridge);
  run([&](rt::Scope scope) -> rt::Task<void> {
    Controller first, second, silent;
    co_await first.attach(scope, manager, true);
    co_await second.attach(scope, manager, true);
    co_await silent.attach(scope, manager, false);
    for (const std::string id : {"e1", "e2"}) {
      co_await bridge->reportError(id, "denied " + id);
      for (auto* controller : {&first, &second}) {
        const ControlEvent event = co_await controller->next();
        const auto prompt = std::get<control_event::Prompt>(event);
        const auto& error = std::get<pe::PromptErrorEvent>(prompt.event).error;
        EXPECT_NE(quill::records::ValueText(error).find("denied " + id), std::string::npos);
      }
    }
    auto asked = [&]() -> rt::Task<os::AuthAnswer> {
      os::SshPrompt prompt = os::ssh_prompt::Password{"me@box's password: ", "me@box"};
      co_return co_await bridge->handleAuth("p1", std::move(prompt));
    };
    auto answer = scope.Async(asked);
    co_await first.next();
    co_await second.next();
    ssh::ws::PromptResponse response{"p1", pa::AuthAnswer{"answer", "secret"}};
    co_await manager.answerPrompt(std::move(response));
    const auto authAnswer = co_await answer.Await();
    EXPECT_EQ(authAnswer, os::AuthAnswer(os::auth_answer::Answer{"secret"}));
    EXPECT_TRUE(silent.pending().empty());
  });
}

TEST_F(ControlFixture, WithoutAPromptHandlerNoPromptsAreRelayedAndAnswersAreDropped) {
  ControlConnectionManager manager(nullptr);
  run([&](rt::Scope scope) -> rt::Task<void> {
    Controller controller;
    co_await controller.attach(scope, manager, true);
    ssh::ws::PromptResponse response{"p1", pa::AuthAnswer{"answer", "x"}};
    co_await manager.answerPrompt(std::move(response));
    EXPECT_EQ(logs->messages(Level::WARN), std::vector<std::string>{"Ignoring an SSH prompt answer: the client owns the connection"});
    EXPECT_TRUE(controller.pending().empty());
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::control
