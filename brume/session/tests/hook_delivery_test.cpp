#include <gtest/gtest.h>

#include <thread>

#include "brume/session/hook_delivery.h"

namespace brume::session {
namespace {

using namespace std::chrono_literals;

// A poster that records every attempt and answers from a script the test fills.
struct ScriptedPoster {
  struct Attempt {
    std::string body;
    ExtraHeaders headers;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Attempt> attempts;
  std::vector<IoResult<HttpAnswer>> script;  // answer i for attempt i; past its end: 503
  ManualClock* clock = nullptr;

  HookPoster poster() {
    return [this](const HookTarget&, const Bytes& body, const ExtraHeaders& headers, Clock::time_point) {
      std::lock_guard guard(mutex);
      size_t i = attempts.size();
      attempts.push_back({std::string(body.begin(), body.end()), headers, clock->now()});
      changed.notify_all();
      if (i < script.size()) return script[i];
      return IoResult<HttpAnswer>(HttpAnswer{503, {}});
    };
  }
  void wait_attempts(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return attempts.size() >= n; });
  }
  // A copy of attempt i, taken under the lock: the worker may be adding the next one meanwhile.
  Attempt attempt(size_t i) {
    std::lock_guard guard(mutex);
    return attempts.at(i);
  }
  size_t attempt_count() {
    std::lock_guard guard(mutex);
    return attempts.size();
  }
  std::string header(size_t attempt, const std::string& name) {
    std::lock_guard guard(mutex);
    for (const auto& [k, v] : attempts.at(attempt).headers)
      if (k == name) return v;
    return "";
  }
};

struct Requester {
  WriterQueue::Receiver receiver;
  ReplySlotRef slot;
  // The status of the one HookAnswer already in the queue, if any.
  std::optional<frame::AnswerStatus> answer(Bytes* body = nullptr) {
    EncodedFrame frame;
    if (!receiver.try_receive(frame)) return std::nullopt;
    return decode(frame, body);
  }
  // Waits for the worker's HookAnswer to reach the queue. The slot reads as answered a moment before
  // its frame is queued, so the frame itself is what is awaited. The bound only ends a failing test.
  std::optional<frame::AnswerStatus> await_answer(Bytes* body = nullptr) {
    EncodedFrame frame;
    auto& clock = steady_clock();
    if (receiver.receive(frame, clock, clock.now() + 60s) != WriterQueue::Receiver::Status::Item) return std::nullopt;
    return decode(frame, body);
  }

 private:
  static frame::AnswerStatus decode(const EncodedFrame& frame, Bytes* body) {
    Bytes copy = *frame;
    auto decoded = frame_take_from_buffer(copy);
    auto& hook = std::get<frame::HookAnswer>(std::get<SessionFrame>(decoded.value()));
    if (body) *body = hook.body;
    return hook.status;
  }
};

Requester requester() {
  auto [sender, receiver] = WriterQueue::make(16);
  auto slot = std::make_shared<ReplySlot>();
  slot->sender = std::move(sender);
  return {std::move(receiver), slot};
}

HookTarget target() { return {"Bearer t", "/hook", "/nowhere", 800}; }

struct Worker {
  ManualClock clock;
  ScriptedPoster poster;
  std::optional<DeliveryChannel::Sender> sender;
  std::thread thread;
  explicit Worker(DeliveryLimits limits = {}) {
    poster.clock = &clock;
    auto [s, r] = DeliveryChannel::make();
    sender = std::move(s);
    thread = std::thread([this, r = std::move(r), limits]() mutable {
      hook_delivery_worker(std::move(r), 1765900000000, clock, poster.poster(), limits);
    });
  }
  ~Worker() {
    sender.reset();
    thread.join();
  }
  void send(const Requester& r, const std::string& body) {
    (void)sender->send(DeliveryRequest{target(), Bytes(body.begin(), body.end()), r.slot});
  }
};

TEST(HookDelivery, BackoffAfterFailedAttempts) {
  Worker worker;
  auto r = requester();
  worker.send(r, "{}");
  std::vector<Clock::duration> pauses;
  for (size_t attempt = 1; attempt <= 7; ++attempt) {
    worker.poster.wait_attempts(attempt);
    auto next = worker.clock.await_sleeper();
    pauses.push_back(next - worker.clock.now());
    worker.clock.set(next);
  }
  EXPECT_EQ(pauses, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(worker.poster.header(0, "Brume-Hook-Event-Id"), "1765900000000-1");
  EXPECT_EQ(worker.poster.header(0, "Brume-Hook-Dropped"), "");
  EXPECT_FALSE(r.answer().has_value());
}

TEST(HookDelivery, RetryNowCutsThePause) {
  Worker worker;
  auto r = requester();
  worker.send(r, "{}");
  worker.poster.wait_attempts(1);
  worker.clock.await_sleeper();
  (void)worker.sender->send(RetryNow{});
  worker.poster.wait_attempts(2);
}

TEST(HookDelivery, SecondEventIsPendingThenDeliveredAfterTheFirst) {
  Worker worker;
  worker.poster.script = {HttpAnswer{503, {}}, HttpAnswer{200, {'a'}}, HttpAnswer{200, {'b'}}};
  auto first = requester(), second = requester();
  worker.send(first, "1");
  worker.poster.wait_attempts(1);
  worker.send(second, "2");
  EXPECT_EQ(second.await_answer(), frame::AnswerStatus::Pending);
  worker.clock.advance(1s);
  worker.poster.wait_attempts(3);
  EXPECT_EQ(worker.poster.attempt(2).body, "2");
  EXPECT_EQ(worker.poster.attempt(2).at, worker.poster.attempt(1).at);  // no pause after a delivery
  Bytes body;
  EXPECT_EQ(first.await_answer(&body), frame::AnswerStatus::Delivered);
  EXPECT_EQ(body, Bytes{'a'});
}

TEST(HookDelivery, EvictionCountsDroppedUntilA2xx) {
  Worker worker(DeliveryLimits{2, 4194304, 1048576});
  worker.poster.script = {HttpAnswer{503, {}}, HttpAnswer{400, {}}, HttpAnswer{200, {}}, HttpAnswer{200, {}}};
  auto a = requester(), b = requester(), c = requester(), d = requester();
  worker.send(a, "a");
  worker.poster.wait_attempts(1);
  worker.send(b, "b");
  worker.send(c, "c");  // a third event evicts the oldest, the head under retry
  EXPECT_EQ(a.await_answer(), frame::AnswerStatus::Dropped);
  worker.clock.advance(1s);
  worker.poster.wait_attempts(2);
  EXPECT_EQ(worker.poster.attempt(1).body, "b");
  EXPECT_EQ(worker.poster.header(1, "Brume-Hook-Dropped"), "1");  // a 400 leaves the count
  worker.poster.wait_attempts(3);
  EXPECT_EQ(worker.poster.header(2, "Brume-Hook-Dropped"), "1");
  worker.send(d, "d");
  worker.poster.wait_attempts(4);
  EXPECT_EQ(worker.poster.header(3, "Brume-Hook-Dropped"), "");  // gone after the 2xx
}

TEST(HookDelivery, UnsendableTargetsAreDroppedUnsent) {
  Worker worker;
  for (HookTarget bad : {HookTarget{"", "/h", "/p", 1}, HookTarget{"a", "h", "/p", 1}, HookTarget{"a", "/a b", "/p", 1},
                         HookTarget{"a\n", "/h", "/p", 1}}) {
    auto r = requester();
    (void)worker.sender->send(DeliveryRequest{bad, {}, r.slot});
    EXPECT_EQ(r.await_answer(), frame::AnswerStatus::Dropped);
  }
  EXPECT_EQ(worker.poster.attempt_count(), 0u);
}

TEST(HookDelivery, FinishByEndsTheWorkerAtItsDeadline) {
  ManualClock clock;
  ScriptedPoster poster;
  poster.clock = &clock;
  auto [sender, receiver] = DeliveryChannel::make();
  std::atomic<bool> ended{false};
  std::thread worker([&, r = std::move(receiver)]() mutable {
    hook_delivery_worker(std::move(r), 1, clock, poster.poster());
    ended = true;
  });
  auto r = requester();
  (void)sender.send(DeliveryRequest{target(), {}, r.slot});
  poster.wait_attempts(1);
  auto finish = clock.now() + 2s;
  (void)sender.send(FinishBy{finish});
  sender.reset();
  // FinishBy makes the next attempt start at once; it fails, and the pause is cut to the deadline.
  poster.wait_attempts(2);
  EXPECT_EQ(clock.await_sleeper(), finish);
  clock.set(finish);
  worker.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(r.answer().has_value());
}

TEST(HookDelivery, Sendability) {
  EXPECT_TRUE(hook_target_is_sendable({"Bearer a b", "/x/y?z=1", "", 0}));
  EXPECT_FALSE(hook_target_is_sendable({"Bearer \x7f", "/x", "", 0}));
  EXPECT_FALSE(hook_target_is_sendable({"a", "/x\t", "", 0}));
}

}  // namespace
}  // namespace brume::session
