// Delivery to a connection through a channel of a test kind: update backlog, stale and resync,
// the log budget, subscription end after a failed snapshot, host requests and their responses.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "brume/ide/host/host.h"
#include "brume/ide/json/reader.h"

namespace brume::host {
namespace {

// A channel whose state is a text; publishing replaces it.
class TextChannel : public Channel {
 public:
  // The uri is held behind a shared pointer to a const string, so every `uri()` call hands out the
  // same text, and a holder keeps it alive without the channel.
  explicit TextChannel(std::string uri) : uri_(std::make_shared<const std::string>(std::move(uri))) {}
  std::shared_ptr<const std::string> uri() const override { return uri_; }
  // The variant's string alternative means failure and carries the reason.
  // AFailedSnapshotEndsTheSubscription expects exactly this text at the end of the host's log
  // message.
  std::variant<Value, std::string> snapshot() override {
    if (failing) return std::string("the state of " + *uri_ + " does not serialize: broken");
    return Value(state);
  }
  // Keeps the action open: nothing is answered until a test publishes with the slot or destroys
  // it. The outcome therefore depends on how long `slots` holds it.
  void dispatch(std::unique_ptr<ReplySlot> slot) override { slots.push_back(std::move(slot)); }
  // The throw comes before the move into `requests`, so the reply handle is still inside the
  // parameter and dies with it during unwinding. Throwing after the move would leave the handle
  // alive in the vector, and the request without an answer.
  void request(ChannelRequest request) override {
    if (request.method == "x/throw") throw std::runtime_error("the channel broke");
    requests.push_back(std::move(request));
  }
  void subscribed(uint64_t id) override { events.push_back("subscribed " + std::to_string(id)); }
  void unsubscribed(uint64_t id) override { events.push_back("unsubscribed " + std::to_string(id)); }
  void closed() override { events.push_back("closed"); }

  std::string state = "s0";
  bool failing = false;
  // Filled while the host handles a message. Tests look at this and at `requests` only after the
  // reply to a later ping has arrived, which shows that the earlier messages were handled.
  std::vector<std::unique_ptr<ReplySlot>> slots;
  std::vector<ChannelRequest> requests;
  std::vector<std::string> events;

 private:
  std::shared_ptr<const std::string> uri_;
};

// Gives each test an initialized connection with the client id "me" and a channel it already
// subscribes to. Registering the channel subscribes `c` without a `subscribed` call, which is why
// the expected events begin with "unsubscribed 1" or with the events of a second connection.
struct ChannelDelivery : ::testing::Test {
  std::shared_ptr<Host> host = Host::create(HostConfig{"test-host", HostLimits{}, Version{1, 0, 0}, {}});
  std::shared_ptr<Connection> c = connection_open(host);
  std::shared_ptr<TextChannel> channel = std::make_shared<TextChannel>("x-brume-ide:/test/1");
  // One receive can return several lines, so what follows the first line feed waits here for the
  // next call of `next()`.
  std::string pending;

  void SetUp() override {
    hand_in(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":["1.0.0"],"clientId":"me","_meta":{"x-brume-ide":{"version":"1.0.0"}}}})");
    // Takes the reply to initialize off the connection, so that the first `next()` of a test sees
    // only what the test itself caused.
    next();
    host_register_channel(*host, c, channel, false);
  }
  void TearDown() override { host_connection_release(host, c); }

  void hand_in(const std::string& text) { ASSERT_EQ(connection_hand_in(c, host, text), HandInOutcome::Accepted); }
  // Waits until a whole line is there and gives it without its line feed. An outcome other than
  // Messages yields the text "closed", which no expected message equals, so the comparison in the
  // test fails.
  std::string next() {
    while (pending.find('\n') == std::string::npos) {
      auto r = connection_receive(c, host, -1);
      if (r.outcome != ReceiveOutcome::Messages) return "closed";
      pending += r.buffer;
    }
    const size_t end = pending.find('\n');
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
  }
  Value next_json() { return json::parse(next()); }
  // Publishes one action that answers no dispatch: the slot is null and the outcome value is
  // empty. Each call uses up one serverSeq of the channel, even if the action is later dropped for
  // a stale subscriber.
  void publish(std::string action_text) {
    host_publish_actions(*host, *channel->uri(), {Value(std::move(action_text))}, nullptr, {});
  }
  uint64_t backlog() {
    // `backlog_bytes` belongs to the outgoing queue, so it is read under the mutex of that queue.
    std::lock_guard lock(c->outgoing_mutex);
    return c->backlog_bytes;
  }
};

TEST_F(ChannelDelivery, AFullSubscriptionTurnsStaleAndIsResynchronised) {
  // Two actions make 6 MiB and fit below the 8 MiB bound; the third would make 9 MiB.
  const std::string three_mib(3 * 1024 * 1024, 'u');
  publish(three_mib);
  publish(three_mib);
  publish(three_mib);  // over 8 MiB: dropped, one stale notice
  publish(three_mib);  // dropped without a second notice
  // Must be set before the queue is drained, because the snapshot is taken at the
  // resynchronisation and not when the subscription turns stale.
  channel->state = "s4";
  // The receive that empties the queue resynchronises: the resync comes with the next receive.
  EXPECT_EQ(next_json().find("params")->find("serverSeq")->as_unsigned(), 1u);
  EXPECT_EQ(next_json().find("params")->find("serverSeq")->as_unsigned(), 2u);
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"x-brume-ide/stale","params":{"channel":"x-brume-ide:/test/1"}})");
  // `fromSeq` is 4 although only 1 and 2 were delivered: the dropped actions 3 and 4 kept their
  // numbers, and their effect is covered by the snapshot. The next action therefore carries 5.
  EXPECT_EQ(next(),
            R"({"jsonrpc":"2.0","method":"x-brume-ide/resync","params":{"channel":"x-brume-ide:/test/1","lastClientSeq":null,"snapshot":{"fromSeq":4,"resource":"x-brume-ide:/test/1","state":"s4"}}})");
  publish("small");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":"small","channel":"x-brume-ide:/test/1","serverSeq":5}})");
  // Everything was received, so every byte added to the backlog must have been taken off again,
  // also for the stale notice and the resync.
  EXPECT_EQ(backlog(), 0u);
}

// A reply goes out without the host-state lock only while no subscription is stale: behind a stale
// one it waits for the resynchronisation, as every plain message does.
TEST_F(ChannelDelivery, AReplyBehindAStaleSubscriptionFollowsItsResync) {
  const std::string three_mib(3 * 1024 * 1024, 'u');
  for (int i = 0; i < 3; ++i) publish(three_mib);  // the third turns the subscription stale
  channel->state = "s3";
  // Handed in while the subscription is stale and the queue is still full, so the reply exists
  // before the resync does. Only then does the order checked below mean anything.
  hand_in(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"channel":"bmhp-root://"}})");
  while (c->unhandled_input_bytes.load() != 0) std::this_thread::yield();  // the ping was handled
  // These two calls consume the large actions with serverSeq 1 and 2; the third was dropped.
  next();
  next();
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"x-brume-ide/stale","params":{"channel":"x-brume-ide:/test/1"}})");
  EXPECT_EQ(next(),
            R"({"jsonrpc":"2.0","method":"x-brume-ide/resync","params":{"channel":"x-brume-ide:/test/1","lastClientSeq":null,"snapshot":{"fromSeq":3,"resource":"x-brume-ide:/test/1","state":"s3"}}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // A timeout of 0 only looks at what is there. TimedOut shows that the reply was the last message
  // and was not sent a second time.
  EXPECT_EQ(connection_receive(c, host, 0).outcome, ReceiveOutcome::TimedOut);
}

TEST_F(ChannelDelivery, LogsBeyondTheBudgetAreCounted) {
  // The budget takes m0 to m255. The other 44 of the 300, m256 to m299, are not queued but only
  // counted.
  for (int i = 0; i < 300; ++i) log_to_subscribers(*host, *channel->uri(), "info", "test", "m" + std::to_string(i));
  for (int i = 0; i < 256; ++i) {
    Value log = next_json();
    ASSERT_EQ(log.find("params")->find("message")->as_string(), "m" + std::to_string(i));
    ASSERT_EQ(log.find("params")->find("dropped")->as_unsigned(), 0u);
  }
  // The loop above emptied the queue, so there is room again. The first log that gets through
  // reports the 44 lost ones and sets the count back, so the second reports 0.
  log_to_subscribers(*host, *channel->uri(), "info", "test", "after");
  log_to_subscribers(*host, *channel->uri(), "info", "test", "again");
  // Whole lines can be compared as text because the members of `params` are written in byte order.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"test","channel":"x-brume-ide:/test/1","dropped":44,"level":"info","message":"after"}})");
  EXPECT_EQ(next_json().find("params")->find("dropped")->as_unsigned(), 0u);
  // A log of a channel the connection does not subscribe to is not sent.
  log_to_subscribers(*host, "x-brume-ide:/test/other", "info", "test", "nobody");
  EXPECT_EQ(connection_receive(c, host, 0).outcome, ReceiveOutcome::TimedOut);
}

TEST_F(ChannelDelivery, AFailedSnapshotEndsTheSubscription) {
  // With 5 MiB each, the second action would bring the backlog to 10 MiB, so one delivered action
  // is enough to reach the stale state.
  const std::string big(5 * 1024 * 1024, 'b');
  publish(big);
  publish(big);  // stale
  // Has to be set before the queue is emptied, because that is when the host asks for the
  // snapshot.
  channel->failing = true;
  next();
  next();  // the stale notice; this receive empties the queue and resynchronises
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"x-brume-ide/subscriptionEnded","params":{"channel":"x-brume-ide:/test/1","reason":"snapshotFailed"}})");
  // The log names the root channel, since the connection no longer subscribes to the channel that
  // failed.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"snapshot","channel":"bmhp-root://","dropped":0,"level":"error","message":"The subscription of x-brume-ide:/test/1 ended, because its snapshot failed: the state of x-brume-ide:/test/1 does not serialize: broken"}})");
  // The failed snapshot removes the only subscriber, and a channel without subscribers is closed
  // and leaves the registry.
  EXPECT_EQ(channel->events, (std::vector<std::string>{"unsubscribed 1", "closed"}));
  // The registry is part of the host state and is read under its mutex. The lock ends with the
  // test body, before TearDown releases the connection.
  std::lock_guard lock(host->state_mutex);
  EXPECT_EQ(host->state.registry.count("x-brume-ide:/test/1"), 0u);
}

TEST_F(ChannelDelivery, DispatchedActionsReachTheChannelOrAreRejected) {
  // The type of an action has to be a string. With 7 the host rejects the action itself, and the
  // rejection still takes serverSeq 1. The channel never sees it, as the single slot counted below
  // shows.
  hand_in(R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":"x-brume-ide:/test/1","clientSeq":3,"action":{"type":7}}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":{"type":7},"channel":"x-brume-ide:/test/1","origin":{"clientId":"me","clientSeq":3},"rejectionReason":"badAction","serverSeq":1}})");
  hand_in(R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":"x-brume-ide:/test/1","clientSeq":4,"action":{"type":"go"}}})");
  // Dispatching is a notification and has no reply to wait for. The ping is handled after it, so
  // once its reply is here, the slot is in the channel.
  hand_in(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"channel":"bmhp-root://"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_EQ(channel->slots.size(), 1u);
  // The channel accepts it: every subscriber gets the action, the sender its outcome as well.
  host_publish_actions(*host, *channel->uri(), {json::parse(R"({"type":"went"})")}, channel->slots[0].get(), Value("ok"));
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":{"type":"went"},"channel":"x-brume-ide:/test/1","serverSeq":2}})");
  // The sender's own action comes back with its origin, and the value passed to the publish call
  // stands under `_meta` as the result. It takes the number after the published action: 2 for
  // "went", 3 for "go".
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"_meta":{"x-brume-ide":{"result":"ok"}},"action":{"type":"go"},"channel":"x-brume-ide:/test/1","origin":{"clientId":"me","clientSeq":4},"serverSeq":3}})");
  // A slot dropped unanswered rejects with "closed".
  hand_in(R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":"x-brume-ide:/test/1","clientSeq":5,"action":{"type":"x"}}})");
  hand_in(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"channel":"bmhp-root://"}})");
  next();
  // Destroys both slots. The one for clientSeq 4 was answered by the publish call, so only
  // clientSeq 5 is rejected.
  channel->slots.clear();
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"action","params":{"action":{"type":"x"},"channel":"x-brume-ide:/test/1","origin":{"clientId":"me","clientSeq":5},"rejectionReason":"closed","serverSeq":4}})");
}

TEST_F(ChannelDelivery, ChannelRequestsAreAnsweredOnceAndNoResponseOnDrop) {
  hand_in(R"({"jsonrpc":"2.0","id":"r","method":"x/ask","params":{"channel":"x-brume-ide:/test/1","q":1}})");
  hand_in(R"({"jsonrpc":"2.0","id":"s","method":"x/ask","params":{"channel":"x-brume-ide:/test/1"}})");
  hand_in(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"channel":"bmhp-root://"}})");
  // The ping is answered while two earlier requests are still open, so a request waiting in a
  // channel does not hold up the connection.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  ASSERT_EQ(channel->requests.size(), 2u);
  // With false as the first argument the value is sent as the `result` of the request.
  channel->requests[0].reply->answer(false, Value("yes"));
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":"r","result":"yes"})");
  // Drops both reply handles. The one for "r" has answered and stays silent; the one for "s" has
  // not, so its end produces the noResponse error.
  channel->requests.clear();
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"data":{"reason":"noResponse"},"message":"the channel gave no answer"}})");
}

TEST_F(ChannelDelivery, APanicWhileARequestIsHandledIsLoggedAndAnswered) {
  // The request's answer handle, dropped while the panic unwinds, answers it once.
  hand_in(R"({"jsonrpc":"2.0","id":"p","method":"x/throw","params":{"channel":"x-brume-ide:/test/1"}})");
  // The answer precedes the log because the handle is destroyed during unwinding, before the
  // exception is caught and logged. It carries a general message, while the exception's own text
  // appears only in the log.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":"p","error":{"code":-32603,"data":{"reason":"panic"},"message":"the host panicked: the request panicked"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"panic","channel":"bmhp-root://","dropped":0,"level":"error","message":"The host panicked on a message: the channel broke"}})");
  // The exception ends only the handling of that one message; the connection goes on being served.
  hand_in(R"({"jsonrpc":"2.0","id":"q","method":"ping","params":{"channel":"bmhp-root://"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":"q","result":{}})");
}

TEST_F(ChannelDelivery, HostRequestsMatchTheirResponses) {
  std::vector<std::string> answers;
  std::mutex m;
  std::condition_variable answered;
  auto record = [&](HostResponse r) {
    std::lock_guard lock(m);
    answers.push_back(r ? json::write(r->second) : "no response");
    // Notified while the lock is held, so the test cannot wake, return and destroy `answered`
    // while this call still uses it.
    answered.notify_all();
  };
  host_send_request(*host, *channel->uri(), c->id, "x/download", json::object({{"uri", "u"}}), record);
  host_send_request(*host, *channel->uri(), c->id, "x/download", Value(json::Object{}), record);
  // No connection has the id 99, so the callback gets an empty response without anything being
  // sent. That is why "no response" is the first entry of `answers`.
  host_send_request(*host, *channel->uri(), 99, "x/download", Value(json::Object{}), record);
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":1,"method":"x/download","params":{"channel":"x-brume-ide:/test/1","uri":"u"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":2,"method":"x/download","params":{"channel":"x-brume-ide:/test/1"}})");
  // The id is the string "1", while the host's request has the number 1. It matches nothing, and
  // the request goes on waiting for the response handed in next.
  hand_in(R"({"jsonrpc":"2.0","id":"1","result":1})");
  EXPECT_EQ(next_json().find("params")->find("message")->as_string(),
            "Ignored a response to the id \"1\", which no request of the host has");
  hand_in(R"({"jsonrpc":"2.0","id":1,"result":{"data":"x"}})");
  // The first response removed request 1 from the waiting ones, so a second one with the same id
  // is ignored and the callback is not run again.
  hand_in(R"({"jsonrpc":"2.0","id":1,"result":2})");
  EXPECT_EQ(next_json().find("params")->find("message")->as_string(),
            "Ignored a response to the id 1, which no request of the host has");
  // The code 1.5 is no integer, so the error cannot be read. The request still ends: its callback
  // gets a badResponse error built by the host in place of the one received.
  hand_in(R"({"jsonrpc":"2.0","id":2,"error":{"code":1.5,"message":"m"}})");
  EXPECT_EQ(next_json().find("params")->find("message")->as_string(),
            "A broken response to the id 2: the error of a response is no JSON-RPC error: invalid type: floating point `1.5`, expected i64");
  // Waiting for all three answers also protects the locals that `record` refers to: a request
  // still open in TearDown would run the callback after they are gone.
  std::unique_lock lock(m);
  answered.wait(lock, [&] { return answers.size() >= 3; });  // the broken response is handed over after its log
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "no response", R"({"data":"x"})",
                         R"({"code":-32600,"data":{"reason":"badResponse"},"message":"the error of a response is no JSON-RPC error: invalid type: floating point `1.5`, expected i64"})"}));
}

TEST_F(ChannelDelivery, SubscribeAndUnsubscribeAChannel) {
  // A second connection beside the fixture's `c`; the events name it by the id 2.
  auto other = connection_open(host);
  auto say = [&](const std::string& text) {
    ASSERT_EQ(connection_hand_in(other, host, text), HandInOutcome::Accepted);
  };
  std::string buffer;
  auto hear = [&] {
    while (buffer.find('\n') == std::string::npos) buffer += connection_receive(other, host, -1).buffer;
    std::string line = buffer.substr(0, buffer.find('\n'));
    buffer.erase(0, line.size() + 1);
    return line;
  };
  say(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":["1.0.0"],"clientId":"o","_meta":{"x-brume-ide":{"version":"1.0.0"}}}})");
  hear();
  say(R"({"jsonrpc":"2.0","id":2,"method":"x/ask","params":{"channel":"x-brume-ide:/test/1"}})");
  EXPECT_EQ(hear(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32008,"data":{"reason":"notSubscribed"},"message":"the connection does not subscribe to x-brume-ide:/test/1"}})");
  say(R"({"jsonrpc":"2.0","id":3,"method":"subscribe","params":{"channel":"x-brume-ide:/test/1"}})");
  // Nothing has been published yet, so the snapshot starts from 0.
  EXPECT_EQ(hear(), R"({"jsonrpc":"2.0","id":3,"result":{"snapshot":{"fromSeq":0,"resource":"x-brume-ide:/test/1","state":"s0"}}})");
  say(R"({"jsonrpc":"2.0","id":4,"method":"unsubscribe","params":{"channel":"x-brume-ide:/test/1"}})");
  EXPECT_EQ(hear(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // `c` was subscribed by the registration in SetUp. After `other` has left, it is the last
  // subscriber, so its unsubscribe closes the channel as well.
  hand_in(R"({"jsonrpc":"2.0","id":5,"method":"unsubscribe","params":{"channel":"x-brume-ide:/test/1"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(channel->events, (std::vector<std::string>{"subscribed 2", "unsubscribed 2", "unsubscribed 1", "closed"}));
  // The closed channel is gone from the registry, so subscribing again gives unknownChannel and
  // does not revive it.
  say(R"({"jsonrpc":"2.0","id":6,"method":"subscribe","params":{"channel":"x-brume-ide:/test/1"}})");
  EXPECT_EQ(hear(), R"({"jsonrpc":"2.0","id":6,"error":{"code":-32008,"data":{"reason":"unknownChannel"},"message":"no channel is named x-brume-ide:/test/1"}})");
  // The fixture releases only `c`, so the test has to release the connection it opened.
  host_connection_release(host, other);
}

TEST(HostRequests, AClosingConnectionAnswersItsWaitingRequestsWithNoResponse) {
  auto host = Host::create(HostConfig{"h", HostLimits{}, Version{1, 0, 0}, {}});
  auto c = connection_open(host);
  std::promise<std::string> answer;
  host_send_request(*host, "x-brume-ide:/test/1", c->id, "x/ask", Value(json::Object{}),
                    [&](HostResponse r) { answer.set_value(r ? "response" : "no response"); });
  // The request was queued but never received or answered. Releasing the connection runs its
  // callback with an empty response, so the future below becomes ready.
  host_connection_release(host, c);
  EXPECT_EQ(answer.get_future().get(), "no response");
  EXPECT_EQ(connection_receive(c, host, 0).outcome, ReceiveOutcome::Closed);  // nothing queued is delivered
}

TEST(HostReceive, BatchesStopAtTheReceiveLimit) {
  HostLimits limits;
  limits.max_receive_bytes = 10;
  auto host = Host::create(HostConfig{"h", limits, Version{1, 0, 0}, {}});
  auto c = connection_open(host);
  // With its line feed each short text takes 5 bytes, so two of them fill the limit of 10 exactly
  // and the third must wait for the next batch.
  for (const char* text : {"aaaa", "bbbb", "cccccccccccccccccccc"}) connection_enqueue_locked(*c, limits, text);
  EXPECT_EQ(connection_receive(c, host, 0).buffer, "aaaa\nbbbb\n");
  // This line has 21 bytes and exceeds the limit alone. It is still delivered whole, in a batch of
  // its own, or it would block the queue.
  EXPECT_EQ(connection_receive(c, host, 0).buffer, "cccccccccccccccccccc\n");
  // A graceful close still hands out what is queued, then answers closed.
  connection_enqueue_locked(*c, limits, "d");
  {
    std::lock_guard lock(host->state_mutex);
    connection_close(*host, c, true);
    // Closing a second time changes nothing: the queued "d" is still delivered once.
    connection_close(*host, c, true);
  }
  EXPECT_EQ(connection_receive(c, host, 0).buffer, "d\n");
  EXPECT_EQ(connection_receive(c, host, 0).outcome, ReceiveOutcome::Closed);
  EXPECT_EQ(connection_hand_in(c, host, "x"), HandInOutcome::Closed);
}

}  // namespace
}  // namespace brume::host
