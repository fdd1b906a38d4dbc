#include "brume/session/hook_delivery.h"

#include <cstdio>
#include <deque>

namespace brume::session {

void answer_reply_slot(const ReplySlotRef& slot, const frame::HookAnswer& answer) {
  std::optional<WriterQueue::Sender> sender;
  {
    std::lock_guard guard(slot->mutex);
    sender.swap(slot->sender);
  }
  if (!sender) return;
  auto bytes = frame_encode(answer);
  if (bytes) (void)sender->send(std::make_shared<const Bytes>(std::move(bytes.value())));
}

bool reply_slot_answered(const ReplySlotRef& slot) {
  std::lock_guard guard(slot->mutex);
  return !slot->sender.has_value();
}

bool hook_target_is_sendable(const HookTarget& target) {
  if (target.authorization.empty() || target.endpoint.empty() || target.endpoint[0] != '/') return false;
  for (unsigned char c : target.authorization)
    if (c < 32 || c > 126) return false;
  for (unsigned char c : target.endpoint)
    if (c < 33 || c > 126) return false;
  return true;
}

uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::chrono::seconds delivery_backoff(uint64_t attempt) {
  static const int pauses[] = {1, 2, 4, 8, 16};
  return std::chrono::seconds(attempt < 5 ? pauses[attempt] : 30);
}

namespace {

using frame::AnswerStatus;

struct QueuedHookEvent {
  std::string event_id;
  HookTarget target;
  Bytes body;
  ReplySlotRef reply;
  uint64_t fired_at_ms;
};

class DeliveryQueue {
 public:
  DeliveryQueue(uint64_t id_prefix, Clock& clock, HookPoster poster, DeliveryLimits limits)
      : clock_(clock), poster_(std::move(poster)), limits_(limits), id_prefix_(id_prefix), next_attempt_(clock.now()) {}

  void run(DeliveryChannel::Receiver& receiver) {
    bool open = true;
    for (;;) {
      Clock::time_point until = Clock::time_point::max();
      if (!events_.empty()) until = next_attempt_;
      if (final_deadline_ && *final_deadline_ < until) until = *final_deadline_;
      if (!open && events_.empty() && !final_deadline_) return;
      if (open) {
        DeliveryMessage message;
        auto status = receiver.receive(message, clock_, until);
        if (status == DeliveryChannel::Receiver::Status::Item) {
          take(std::move(message));
          while (receiver.try_receive(message)) take(std::move(message));
        } else if (status == DeliveryChannel::Receiver::Status::Closed) {
          open = false;
          if (!final_deadline_) return;
        }
      } else if (until != Clock::time_point::max()) {
        clock_.sleep_until(until);
      }
      auto now = clock_.now();
      if (final_deadline_ && (events_.empty() || now >= *final_deadline_)) return;
      if (events_.empty() || now < next_attempt_) continue;
      attempt_head();
    }
  }

 private:
  void take(DeliveryMessage message) {
    if (std::holds_alternative<RetryNow>(message)) {
      next_attempt_ = clock_.now();
    } else if (auto* finish = std::get_if<FinishBy>(&message)) {
      final_deadline_ = finish->deadline;
      next_attempt_ = clock_.now();
    } else {
      enqueue(std::get<DeliveryRequest>(std::move(message)));
    }
  }

  void enqueue(DeliveryRequest request) {
    if (request.body.size() > limits_.max_body || !hook_target_is_sendable(request.target)) {
      answer_reply_slot(request.reply, {AnswerStatus::Dropped, {}});
      return;
    }
    if (!events_.empty()) {
      answer_reply_slot(request.reply, {AnswerStatus::Pending, {}});
    } else {
      attempt_ = 0;
      next_attempt_ = clock_.now();
    }
    ++sequence_;
    queued_bytes_ += request.body.size();
    events_.push_back({std::to_string(id_prefix_) + "-" + std::to_string(sequence_), std::move(request.target),
                       std::move(request.body), std::move(request.reply), now_unix_ms()});
    while ((events_.size() > limits_.max_events || queued_bytes_ > limits_.max_bytes) && !events_.empty()) {
      auto evicted = std::move(events_.front());
      events_.pop_front();
      queued_bytes_ -= evicted.body.size();
      ++dropped_count_;
      answer_reply_slot(evicted.reply, {AnswerStatus::Dropped, {}});
    }
  }

  void attempt_head() {
    QueuedHookEvent& head = events_.front();
    ExtraHeaders headers{{"Brume-Hook-Event-Id", head.event_id},
                         {"Brume-Hook-Fired-At", std::to_string(head.fired_at_ms)}};
    if (dropped_count_ != 0) headers.emplace_back("Brume-Hook-Dropped", std::to_string(dropped_count_));
    auto deadline = clock_.now() + std::chrono::milliseconds(3500);
    if (final_deadline_ && *final_deadline_ < deadline) deadline = *final_deadline_;
    auto answer = poster_(head.target, head.body, headers, deadline);
    if (answer && answer->status >= 200 && answer->status <= 299) {
      dropped_count_ = 0;
      complete_head({AnswerStatus::Delivered, std::move(answer->body)});
    } else if (answer && (answer->status == 400 || answer->status == 401)) {
      std::fprintf(stderr, "brume-session: the IDE answered %u to the hook event %s, and the event is dropped\n",
                   unsigned(answer->status), head.event_id.c_str());
      complete_head({AnswerStatus::Dropped, {}});
    } else {
      next_attempt_ = clock_.now() + delivery_backoff(attempt_);
      ++attempt_;
    }
  }

  void complete_head(const frame::HookAnswer& answer) {
    auto head = std::move(events_.front());
    events_.pop_front();
    queued_bytes_ -= head.body.size();
    answer_reply_slot(head.reply, answer);
    attempt_ = 0;
    next_attempt_ = clock_.now();
  }

  Clock& clock_;
  HookPoster poster_;
  DeliveryLimits limits_;
  std::deque<QueuedHookEvent> events_;
  uint64_t id_prefix_;
  Clock::time_point next_attempt_;
  std::optional<Clock::time_point> final_deadline_;
  uint64_t sequence_ = 0;
  uint64_t queued_bytes_ = 0;
  uint64_t dropped_count_ = 0;
  uint64_t attempt_ = 0;
};

}  // namespace

void hook_delivery_worker(DeliveryChannel::Receiver receiver, uint64_t id_prefix, Clock& clock, HookPoster poster,
                          DeliveryLimits limits) {
  DeliveryQueue queue(id_prefix, clock, std::move(poster), limits);
  queue.run(receiver);
}

}  // namespace brume::session
