#pragma once
// The supervisor's hook delivery: a queue of hook events posted one at a time with retries.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "brume/session/channel.h"
#include "brume/session/http_client.h"

namespace brume::session {

using EncodedFrame = std::shared_ptr<const Bytes>;
using WriterQueue = Channel<EncodedFrame>;

// A requester's one-shot way back; the first answer wins.
struct ReplySlot {
  std::mutex mutex;
  std::optional<WriterQueue::Sender> sender;
};
using ReplySlotRef = std::shared_ptr<ReplySlot>;

void answer_reply_slot(const ReplySlotRef& slot, const frame::HookAnswer& answer);
bool reply_slot_answered(const ReplySlotRef& slot);

struct DeliveryRequest {
  HookTarget target;
  Bytes body;
  ReplySlotRef reply;
};
struct RetryNow {};
struct FinishBy {
  Clock::time_point deadline;
};
using DeliveryMessage = std::variant<DeliveryRequest, RetryNow, FinishBy>;
using DeliveryChannel = Channel<DeliveryMessage>;

using HookPoster =
    std::function<IoResult<HttpAnswer>(const HookTarget&, const Bytes&, const ExtraHeaders&, Clock::time_point)>;

bool hook_target_is_sendable(const HookTarget& target);
uint64_t now_unix_ms();

struct DeliveryLimits {
  size_t max_events = 512;
  uint64_t max_bytes = 4194304;
  size_t max_body = 1048576;
};

// Runs until the channel closes without FinishBy, or FinishBy's deadline passes or nothing waits.
void hook_delivery_worker(DeliveryChannel::Receiver receiver, uint64_t id_prefix, Clock& clock, HookPoster poster,
                          DeliveryLimits limits = {});

// The pause after the failed attempt number `attempt` (0 based): 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds delivery_backoff(uint64_t attempt);

}  // namespace brume::session
