// The reduction engine of channels, with a counting kind: publication and numbering, rejections,
// panics, effects and their steps, host requests, jobs, timers and the close.
#include <gtest/gtest.h>

#include <future>

#include "brume/ide/host/channel_host.h"
#include "brume/ide/json/reader.h"

namespace brume::host {
namespace {

// Drives a channel with a small kind whose state is one running total, and compares the lines the
// connection receives with exact JSON texts. A dispatched action or a request becomes an event,
// the event adds steps, and a dispatch step leads to reduce, whose verdict decides what is
// applied, numbered and answered. An action can also name effects, which run_effect turns into
// further steps. The tests read one ordered stream, so a line must be consumed even when its
// content does not matter, or the next comparison sees the wrong message.
struct CountingKind {
  using Action = Value;
  struct State {
    int64_t total = 0;
  };
  // Tells, as the channel's context goes, whether the close hook ran.
  struct ReleaseProbe {
    std::shared_ptr<std::promise<bool>> released;
    bool closed = false;
    ReleaseProbe() = default;
    // Moving leaves the source without a promise, so only the last holder reports. Otherwise each
    // moved-from probe would set the same promise again, and set_value throws on the second call.
    ReleaseProbe(ReleaseProbe&& o) noexcept : released(std::move(o.released)), closed(o.closed) {}
    ~ReleaseProbe() {
      if (released) released->set_value(closed);
    }
  };
  struct Context {
    std::shared_ptr<std::atomic<bool>> late_event_ran = std::make_shared<std::atomic<bool>>(false);
    ReleaseProbe probe;
  };
  using Effect = std::string;
  using Fx = Effects<CountingKind>;
  using S = Step<CountingKind>;

  // Level 1 arrives as "info" in the log notification.
  static Step<CountingKind> log(std::string message) { return S{typename S::Log{"test", std::move(message), 1}}; }

  // Picks the verdict by the action's type and cannot change the total, since the state is const;
  // that is left to apply. The action must carry a type, because the result of find is used
  // unchecked.
  static Verdict<CountingKind> reduce(Context&, const State&, const Action& a) {
    const std::string type = a.find("type")->as_string();
    std::vector<Effect> effects;
    if (const Value* e = a.find("effects")) {
      for (const Value& item : e->as_array()) effects.push_back(item.as_string());
    }
    if (type == "add") return Verdict<CountingKind>::accept({a}, effects, Value("added"));
    // One dispatch gives two published actions here, so n counts twice.
    if (type == "two") return Verdict<CountingKind>::accept({a, a}, {}, Value("twice"));
    if (type == "none") return Verdict<CountingKind>::accept({}, {}, Value("nothing"));
    if (type == "bad2") {
      // The first action serializes and the second does not, which shows whether a half-good
      // verdict leaves traces.
      return Verdict<CountingKind>::accept({a, json::parse(R"({"type":"x","unserializable":true})")}, {}, Value());
    }
    // An int is no std::exception, so there is no what() text to report.
    if (type == "boom") throw 42;
    if (type == "ask") return Verdict<CountingKind>::answer(Value("answered"));
    return Verdict<CountingKind>::reject("nope");
  }
  // An action without n is valid and leaves the total as it was.
  static void apply(State& s, const Action& a) {
    if (const Value* n = a.find("n")) s.total += static_cast<int64_t>(n->as_unsigned());
  }
  // The string alternative is the failure: its text ends up in the error log and in the rejection
  // reason.
  static std::variant<Value, std::string> serialize_action(const Action& a) {
    if (a.find("unserializable")) return std::string("no form");
    return a;
  }
  static std::variant<Value, std::string> serialize_state(const State& s) {
    return json::object({{"total", s.total}});
  }
  static void run_effect(const Effect& e, Context&, Fx& fx) {
    if (e == "log") fx.add(log("effect ran"));
    // The job's return value is itself an event, so the log step is added later, when that event
    // runs with the context.
    if (e == "job") fx.add(S{typename S::Job{[]() -> Event<CountingKind> { return [](Context&, Fx& f) { f.add(log("job came back")); }; }}});
    if (e == "timer") {
      fx.add(S{typename S::Timer{[](Context&, Fx& f) { f.add(log("timer fired")); }, std::chrono::nanoseconds(0)}});
    }
    if (e == "request") {
      fx.add(S{typename S::Request{"x/question",
                                   [](Context&, Fx& f, HostResponse r) {
                                     // An empty response gives "none"; otherwise the second part
                                     // of the pair is written out as JSON.
                                     f.add(log("the answer: " + (r ? json::write(r->second) : "none")));
                                   },
                                   1, json::object({{"q", 1}})}});
    }
  }
  // Must run before the context is destroyed, because the probe's destructor passes on whatever
  // value closed has then.
  static void close_hook(Context& ctx, Fx&) { ctx.probe.closed = true; }
  static Event<CountingKind> on_dispatch(std::unique_ptr<ReplySlot> slot) {
    return [slot = std::move(slot)](Context&, Fx& fx) mutable {
      // Copies the action before the slot is moved into the step, since the slot is null
      // afterwards. The lambda is mutable so that its captured slot can be moved out.
      Value action = slot->origin()->action;
      fx.add(S{typename S::Dispatch{std::move(action), std::move(slot), {}}});
    };
  }
  static Event<CountingKind> on_request(ChannelRequest request) {
    return [r = std::make_shared<ChannelRequest>(std::move(request))](Context&, Fx& fx) mutable {
      if (r->method == "x/steps-then-panic") {
        fx.add(log("first"));
        fx.add(log("second"));
        // The reply is queued as a step before the throw, so the request is still answered
        // although its event fails.
        fx.add(S{typename S::Reply{false, Value("ok"), std::move(r->reply)}});
        throw std::runtime_error("exploded");
      }
      // x/write: an internal write whose completion answers the request.
      auto reply = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(r->reply));
      // The null slot means there is no dispatching client to answer, so the completion has to do
      // it. That lambda is not mutable, yet it can move the reply out because it reaches it
      // through a shared pointer.
      fx.add(S{typename S::Dispatch{*r->params.find("action"), nullptr,
                                    [reply](Context&, Fx& f, const IntentOutcome& o) {
                                      // The flag chooses the form of the answer: true sends
                                      // "error" with the reason, false sends "result" with the
                                      // verdict's value.
                                      f.add(S{typename S::Reply{o.rejected, o.rejected ? Value(o.reason) : o.result,
                                                                std::move(*reply)}});
                                    }}});
    };
  }
  static Event<CountingKind> on_subscribed(uint64_t) { return [](Context&, Fx&) {}; }
  static Event<CountingKind> on_unsubscribed(uint64_t) { return [](Context&, Fx&) {}; }
};

using CountingChannel = ChannelHost<CountingKind>;
// The JSON texts below spell this address out again, so a change here must be made there too.
constexpr const char* kUri = "x-brume-ide:/count/1";

// GoogleTest builds a new fixture for each test, so the server numbers start at 1 every time.
struct ChannelEngine : ::testing::Test {
  std::shared_ptr<Host> host = Host::create(HostConfig{"test-host", HostLimits{}, Version{1, 0, 0}, {}});
  std::shared_ptr<Connection> c = connection_open(host);
  std::shared_ptr<CountingChannel> channel;
  // Received text not yet returned by next(), as one receive may bring several lines or part of
  // one.
  std::string pending;
  // The clientSeq of the latest dispatch. outcome() reads it, so an expected text must be built
  // after its own dispatch and before the following one.
  uint64_t seq = 0;

  // The initialize request goes first and its answer is thrown away, so that tests start with an
  // empty stream. The clientId "me" comes back in the origin of each outcome. No test sends a
  // subscribe: opening the channel with c is enough to receive its messages.
  void SetUp() override {
    hand_in(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":["1.0.0"],"clientId":"me","_meta":{"x-brume-ide":{"version":"1.0.0"}}}})");
    next();
    channel = CountingChannel::open(host, c, kUri, {}, {}, false);
  }
  void TearDown() override { host_connection_release(host, c); }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void hand_in(const std::string& text) { ASSERT_EQ(connection_hand_in(c, host, text), HandInOutcome::Accepted); }
  std::string next() {
    while (pending.find('\n') == std::string::npos) {
      auto r = connection_receive(c, host, -1);
      // No JSON line equals "closed", so a lost connection fails the comparison instead of looping
      // on.
      if (r.outcome != ReceiveOutcome::Messages) return "closed";
      pending += r.buffer;
    }
    std::string line = pending.substr(0, pending.find('\n'));
    // The extra 1 removes the newline: with "A\nB\n" pending, "A" is returned and "B\n" stays.
    pending.erase(0, line.size() + 1);
    return line;
  }
  void dispatch(const std::string& action) {
    hand_in(R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":"x-brume-ide:/count/1","clientSeq":)" +
            std::to_string(++seq) + R"(,"action":)" + action + "}}");
  }
  // Builds the exact text of the message that answers a dispatch. The keys of params come in
  // alphabetical order, so tail, placed before "action", suits "_meta" and must end with a comma.
  // A rejectionReason belongs just before "serverSeq", where the callers insert it.
  std::string outcome(const std::string& action, const std::string& tail, uint64_t server_seq) {
    return R"({"jsonrpc":"2.0","method":"action","params":{)" + tail + R"("action":)" + action +
           R"(,"channel":"x-brume-ide:/count/1","origin":{"clientId":"me","clientSeq":)" + std::to_string(seq) + "}," +
           R"("serverSeq":)" + std::to_string(server_seq) + "}}";
  }
  // The message is escaped because it may hold quotes, as the answer {"a":2} does; category and
  // level go in as they are.
  std::string log(const std::string& category, const std::string& level, const std::string& message) {
    return R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":")" + category +
           R"(","channel":"x-brume-ide:/count/1","dropped":0,"level":")" + level + R"(","message":)" +
           json::quoted(message) + "}}";
  }
  int64_t total() { return channel->published()->total; }
};

TEST_F(ChannelEngine, AcceptedActionsAreNumberedThenTheSenderAnswered) {
  const std::string two = R"({"n":2,"type":"two"})";
  dispatch(two);
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":{"n":2,"type":"two"},"channel":"x-brume-ide:/count/1","serverSeq":1}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":{"n":2,"type":"two"},"channel":"x-brume-ide:/count/1","serverSeq":2}})");
  // The outcome takes a number of its own after the two actions: 1 and 2 for them, 3 for the
  // answer.
  EXPECT_EQ(next(), outcome(two, R"("_meta":{"x-brume-ide":{"result":"twice"}},)", 3));
  EXPECT_EQ(total(), 4);
  const std::string none = R"({"type":"none"})";
  dispatch(none);
  // With no action to publish, the outcome still uses up number 4.
  EXPECT_EQ(next(), outcome(none, R"("_meta":{"x-brume-ide":{"result":"nothing"}},)", 4));
  const std::string ask = R"({"type":"ask"})";
  dispatch(ask);
  EXPECT_EQ(next(), outcome(ask, R"("_meta":{"x-brume-ide":{"result":"answered"}},)", 5));
  const std::string no = R"({"type":"no"})";
  dispatch(no);
  // Replacing zero characters inserts the reason. The position is looked up in a second, equal
  // text because the first is a temporary.
  EXPECT_EQ(next(), outcome(no, R"()", 6).replace(outcome(no, "", 6).find(R"("serverSeq")"), 0, R"("rejectionReason":"nope",)"));
}

TEST_F(ChannelEngine, FailuresRejectAndPublishNothing) {
  const std::string bad = R"({"n":5,"type":"bad2"})";
  dispatch(bad);
  EXPECT_EQ(next(), log("channel", "error", "An action of x-brume-ide:/count/1 does not serialize: no form"));
  // The outcome has number 1, so the good first action of the failed verdict used none.
  std::string rejected = outcome(bad, "", 1);
  rejected.insert(rejected.find(R"("serverSeq")"),
                  R"("rejectionReason":"internal: An action of x-brume-ide:/count/1 does not serialize: no form",)");
  EXPECT_EQ(next(), rejected);
  EXPECT_EQ(total(), 0);
  const std::string boom = R"({"type":"boom"})";
  dispatch(boom);
  EXPECT_EQ(next(), log("panic", "error", "the reduction of x-brume-ide:/count/1 panicked: the panic gave no message"));
  rejected = outcome(boom, "", 2);
  rejected.insert(rejected.find(R"("serverSeq")"), R"("rejectionReason":"panic: the panic gave no message",)");
  EXPECT_EQ(next(), rejected);
  // The next dispatch runs normally.
  const std::string add = R"({"n":1,"type":"add"})";
  dispatch(add);
  // The two rejections took 1 and 2, so this action gets 3.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":{"n":1,"type":"add"},"channel":"x-brume-ide:/count/1","serverSeq":3}})");
  EXPECT_EQ(next(), outcome(add, R"("_meta":{"x-brume-ide":{"result":"added"}},)", 4));
}

TEST_F(ChannelEngine, EffectsRunAndTheirStepsComeBack) {
  const std::string add = R"({"effects":["log","job","timer"],"n":1,"type":"add"})";
  dispatch(add);
  next();  // the action
  next();  // the sender's outcome
  EXPECT_EQ(next(), log("test", "info", "effect ran"));
  std::set<std::string> later{next(), next()};  // the job and the timer come back in either order
  EXPECT_EQ(later, (std::set<std::string>{log("test", "info", "job came back"), log("test", "info", "timer fired")}));
}

TEST_F(ChannelEngine, HostRequestsOfAChannelComeBackAsEvents) {
  dispatch(R"({"effects":["request"],"n":1,"type":"add"})");
  next();
  next();
  // The effect gave only q; the channel was added on the way out. This id is the host's own,
  // independent of the client's id 1 used for initialize.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":1,"method":"x/question","params":{"channel":"x-brume-ide:/count/1","q":1}})");
  hand_in(R"({"jsonrpc":"2.0","id":1,"result":{"a":2}})");
  EXPECT_EQ(next(), log("test", "info", R"(the answer: {"a":2})"));
}

TEST_F(ChannelEngine, AnEventThatPanicsKeepsItsEarlierSteps) {
  hand_in(R"({"jsonrpc":"2.0","id":7,"method":"x/steps-then-panic","params":{"channel":"x-brume-ide:/count/1"}})");
  EXPECT_EQ(next(), log("test", "info", "first"));
  EXPECT_EQ(next(), log("test", "info", "second"));
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":7,"result":"ok"})");
  // The panic is logged after the steps that were added before it.
  EXPECT_EQ(next(), log("panic", "error", "an event of x-brume-ide:/count/1 panicked: exploded"));
}

TEST_F(ChannelEngine, WriteCompletionsGetTheOutcomeAlsoARejection) {
  hand_in(R"({"jsonrpc":"2.0","id":8,"method":"x/write","params":{"channel":"x-brume-ide:/count/1","action":{"n":3,"type":"add"}}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":{"n":3,"type":"add"},"channel":"x-brume-ide:/count/1","serverSeq":1}})");
  // No outcome with an origin comes in between, as this write had no sender's slot.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":8,"result":"added"})");
  hand_in(R"({"jsonrpc":"2.0","id":9,"method":"x/write","params":{"channel":"x-brume-ide:/count/1","action":{"type":"no"}}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":9,"error":"nope"})");
  // Only the accepted write counts: 3, with nothing from the rejected one.
  EXPECT_EQ(total(), 3);
}

TEST_F(ChannelEngine, SnapshotsAndTheClose) {
  dispatch(R"({"n":4,"type":"add"})");
  next();
  next();
  hand_in(R"({"jsonrpc":"2.0","id":2,"method":"unsubscribe","params":{"channel":"x-brume-ide:/count/1"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The fixture still holds the channel, so its state can be read after the last subscriber has
  // left.
  EXPECT_EQ(json::write(std::get<Value>(channel->snapshot())), R"({"total":4})");
  // The close job runs; events queued after it are dropped, and once it ran none is taken.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  channel->queue_event([ran](CountingKind::Context&, Effects<CountingKind>&) { *ran = true; });
  while (channel->queue_event([](CountingKind::Context&, Effects<CountingKind>&) {})) std::this_thread::yield();
  EXPECT_FALSE(ran->load());
}

TEST_F(ChannelEngine, TheCloseHookRunsWhenTheLastSubscriberLeaves) {
  auto released = std::make_shared<std::promise<bool>>();
  auto hook_ran = released->get_future();
  CountingKind::Context context;
  context.probe.released = released;
  // Only the host holds the channel: its close job must keep it until the hook ran.
  CountingChannel::open(host, c, "x-brume-ide:/count/2", std::move(context), {}, false);
  hand_in(R"({"jsonrpc":"2.0","id":3,"method":"unsubscribe","params":{"channel":"x-brume-ide:/count/2"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // Waits until the context is destroyed. The value is true only if close_hook had set the flag by
  // then.
  EXPECT_TRUE(hook_ran.get()) << "the channel was released before its close ran";
}

}  // namespace
}  // namespace brume::host
