// Delivery to connections: updates with their backlog, resynchronisation, logs with their budget,
// action outcome notices and host requests.
#include "brume/ide/host/host.h"

namespace brume::host {

namespace {
// Queues a line that belongs to no subscription: its id and generation are 0, and neither
// update_bytes nor waiting_logs is charged for it here.
EnqueueOutcome queue_plain(Connection& c, const HostLimits& limits, std::string text) {
  return connection_enqueue_outgoing(
      c, limits, OutgoingMessage{OutgoingMessage::Kind::Plain, 0, 0, std::make_shared<const std::string>(std::move(text))});
}
}  // namespace

// Refused covers an unknown subscription, a missing record, one that is already stale and the
// update that makes it stale; host_publish_actions does nothing more then. On ClosedNow the caller
// has to close the connection.
EnqueueOutcome deliver_update(Connection& c, const HostLimits& limits, std::string_view uri,
                              const std::shared_ptr<const std::string>& text) {
  OutgoingSection section(c);
  auto sub = c.subscriptions.find(uri);
  if (sub == c.subscriptions.end()) return EnqueueOutcome::Refused;
  auto rec = c.delivery.find(sub->second);
  if (rec == c.delivery.end() || rec->second.stale) return EnqueueOutcome::Refused;
  DeliveryRecord& r = rec->second;
  // The limit itself still fits: with a limit of 100 and 60 bytes counted, a text of 40 gives 100
  // and is queued, while one of 41 gives 101 and makes the subscription stale.
  const uint64_t b = r.update_bytes + text->size();
  if (b <= limits.max_subscription_backlog_bytes) {
    r.update_bytes = b;
    return connection_enqueue_outgoing(c, limits, OutgoingMessage{OutgoingMessage::Kind::Update, sub->second, r.generation, text});
  }
  // This update is dropped, so the client's state now has a gap. The flag makes later updates
  // return above, which keeps it to one stale notice until resync_stale_subscriptions sends a
  // fresh snapshot.
  r.stale = true;
  const auto outcome = queue_plain(
      c, limits, notification_line("x-brume-ide/stale", json::object({{"channel", std::string(uri)}})));
  return outcome == EnqueueOutcome::ClosedNow ? outcome : EnqueueOutcome::Refused;
}

// The caller must hold host.state_mutex, since host.state is read here without locking it. True
// means that the connection has to be closed, which is left to the caller.
bool resync_stale_subscriptions(Host& host, const std::shared_ptr<Connection>& c) {
  const HostLimits& limits = host.limits();
  std::vector<std::pair<std::string, std::optional<uint64_t>>> stale;
  {
    // The stale subscriptions are copied out first, so that outgoing_mutex is not held while the
    // channels take their snapshots.
    std::lock_guard lock(c->outgoing_mutex);
    for (const auto& [uri, id] : c->subscriptions) {
      auto rec = c->delivery.find(id);
      if (rec != c->delivery.end() && rec->second.stale) stale.emplace_back(uri, rec->second.last_client_seq);
    }
  }
  bool closing = false;
  std::vector<std::string> ended;
  for (const auto& [uri, last] : stale) {
    auto entry = host.state.registry.find(uri);
    if (entry == host.state.registry.end()) continue;
    auto snapshot = entry->second.channel->snapshot();
    // Without a snapshot there is no state to resume from, so the client is told that the
    // subscription ended, and the reason goes out as a log on the root channel.
    if (auto* failure = std::get_if<std::string>(&snapshot)) {
      auto notice = notification_line("x-brume-ide/subscriptionEnded",
                                      json::object({{"channel", uri}, {"reason", "snapshotFailed"}}));
      auto outcome = connection_enqueue_locked(*c, limits, std::move(notice));
      auto log_outcome = send_log(*c, limits, kRootChannel, "error", "snapshot",
                                  "The subscription of " + uri + " ended, because its snapshot failed: " + *failure);
      closing = closing || outcome == EnqueueOutcome::ClosedNow || log_outcome == EnqueueOutcome::ClosedNow;
      ended.push_back(uri);
      continue;
    }
    Value params = json::object(
        {{"channel", uri},
         {"lastClientSeq", last ? Value(*last) : Value()},
         {"snapshot", json::object({{"fromSeq", host.state.server_seq},
                                    {"resource", uri},
                                    {"state", std::move(std::get<Value>(snapshot))}})}});
    OutgoingSection section(*c);
    auto sub = c->subscriptions.find(uri);
    if (sub != c->subscriptions.end()) {
      auto rec = c->delivery.find(sub->second);
      if (rec != c->delivery.end()) {
        rec->second.stale = false;
        // Updates are queued with the generation of their time, so those from before the gap can
        // be told from those that follow this snapshot. The backlog count starts again at 0 with
        // it.
        ++rec->second.generation;
        rec->second.update_bytes = 0;
      }
    }
    // The call stands first in the condition so that the resync line is queued even when closing
    // is already true.
    closing = queue_plain(*c, limits, notification_line("x-brume-ide/resync", params)) == EnqueueOutcome::ClosedNow ||
              closing;
  }
  for (const auto& uri : ended) subscription_remove(host, c, uri);
  return closing;
}

// A log beyond max_waiting_logs is counted instead of queued, and the next one that fits carries
// the count: after 3 refused logs it says dropped 3, and the count returns to 0. The root channel
// uses the delivery record with id 0.
EnqueueOutcome send_log(Connection& c, const HostLimits& limits, std::string_view uri, std::string_view level,
                        std::string_view category, std::string_view message) {
  OutgoingSection section(c);
  uint64_t id = 0;
  if (uri != kRootChannel) {
    auto sub = c.subscriptions.find(uri);
    if (sub == c.subscriptions.end()) return EnqueueOutcome::Refused;
    id = sub->second;
  }
  auto rec = c.delivery.find(id);
  if (rec == c.delivery.end()) return EnqueueOutcome::Refused;
  DeliveryRecord& r = rec->second;
  if (r.waiting_logs >= limits.max_waiting_logs) {
    ++r.dropped_logs;
    return EnqueueOutcome::Refused;
  }
  ++r.waiting_logs;
  const uint64_t dropped = r.dropped_logs;
  r.dropped_logs = 0;
  Value params = json::object({{"category", std::string(category)},
                               {"channel", std::string(uri)},
                               {"dropped", dropped},
                               {"level", std::string(level)},
                               {"message", std::string(message)}});
  return connection_enqueue_outgoing(
      c, limits,
      OutgoingMessage{OutgoingMessage::Kind::Log, id, 0,
                      std::make_shared<const std::string>(notification_line("x-brume-ide/log", params))});
}

void log_to_subscribers(Host& host, std::string_view uri, std::string_view level, std::string_view category,
                        std::string_view message) {
  std::lock_guard lock(host.state_mutex);
  auto entry = host.state.registry.find(uri);
  if (entry == host.state.registry.end()) return;
  // Closing waits until the loop has ended, so that whatever it does to the subscriber set cannot
  // disturb the iteration.
  std::vector<std::shared_ptr<Connection>> closing;
  for (uint64_t id : entry->second.subscribers) {
    auto c = host.state.connections.find(id);
    if (c == host.state.connections.end()) continue;
    if (send_log(*c->second, host.limits(), uri, level, category, message) == EnqueueOutcome::ClosedNow) {
      closing.push_back(c->second);
    }
  }
  for (auto& c : closing) connection_close(host, c, true);
}

// Called with host.state_mutex held. The notice goes to the connection that sent the action and to
// no other; if that one has gone, the outcome is dropped and server_seq stays as it was.
void action_outcome_notice(Host& host, std::string_view uri, const ActionOrigin& origin, const IntentOutcome& outcome) {
  auto found = host.state.connections.find(origin.connection_id);
  if (found == host.state.connections.end()) return;
  auto c = found->second;
  {
    // Recorded before the resync below, so that a snapshot sent now already names this action in
    // lastClientSeq.
    std::lock_guard lock(c->outgoing_mutex);
    auto sub = c->subscriptions.find(uri);
    if (sub != c->subscriptions.end()) {
      auto rec = c->delivery.find(sub->second);
      if (rec != c->delivery.end()) rec->second.last_client_seq = origin.client_seq;
    }
  }
  if (resync_stale_subscriptions(host, c)) {
    connection_close(host, c, true);
    return;
  }
  // The number is taken after the resync: with server_seq at 41, a snapshot sent above carries
  // fromSeq 41 and this notice serverSeq 42, so the notice counts as later than the snapshot.
  ++host.state.server_seq;
  json::Object params{{"action", origin.action},
                      {"channel", std::string(uri)},
                      {"origin", json::object({{"clientId", origin.client_id}, {"clientSeq", origin.client_seq}})},
                      {"serverSeq", host.state.server_seq}};
  if (outcome.rejected) {
    params["rejectionReason"] = outcome.reason;
  } else {
    params["_meta"] = json::object({{"x-brume-ide", json::object({{"result", outcome.result}})}});
  }
  if (connection_enqueue_locked(*c, host.limits(), notification_line("action", Value(std::move(params)))) ==
      EnqueueOutcome::ClosedNow) {
    connection_close(host, c, true);
  }
}

void host_send_request(Host& host, std::string_view uri, uint64_t connection_id, std::string_view method,
                       Value params, ResponseCallback callback) {
  std::unique_lock lock(host.state_mutex);
  auto found = host.state.connections.find(connection_id);
  if (found == host.state.connections.end() || !found->second->open.load()) {
    // The lock is released first, because the callback is the caller's code and may come back into
    // the host. The empty value tells it that no response will follow.
    lock.unlock();
    callback(std::nullopt);
    return;
  }
  auto c = found->second;
  uint64_t id;
  {
    std::lock_guard state(c->state_mutex);
    id = ++c->next_request_id;
    // Stored before the line is queued, so that even a quick response finds its callback in
    // host_handle_response.
    c->host_requests.emplace(id, std::move(callback));
  }
  if (!params.is_object()) params = Value(json::Object{});
  params.as_object()["channel"] = std::string(uri);
  deliver_line(host, c, host_request_line(id, method, params));
}

void host_publish_actions(Host& host, std::string_view uri, const std::vector<Value>& actions, ReplySlot* origin,
                          const Value& result, const std::function<void()>& swap_state) {
  // swap_state runs under the lock that serve_subscribe holds for its snapshot, so state and
  // fromSeq agree. With server_seq at 10 and two actions, a client that subscribed before has
  // fromSeq 10 and is sent 11 and 12; one that subscribes after gets fromSeq 12, with both already
  // in its snapshot.
  std::lock_guard lock(host.state_mutex);
  if (swap_state) swap_state();
  std::vector<std::shared_ptr<Connection>> subscribers;
  auto entry = host.state.registry.find(uri);
  if (entry != host.state.registry.end()) {
    for (uint64_t id : entry->second.subscribers) {
      auto c = host.state.connections.find(id);
      if (c != host.state.connections.end()) subscribers.push_back(c->second);
    }
  }
  std::vector<std::shared_ptr<Connection>> closing;
  for (const Value& action : actions) {
    ++host.state.server_seq;
    auto text = std::make_shared<const std::string>(notification_line(
        "action", json::object({{"action", action}, {"channel", std::string(uri)}, {"serverSeq", host.state.server_seq}})));
    for (auto& c : subscribers) {
      if (deliver_update(*c, host.limits(), uri, text) == EnqueueOutcome::ClosedNow) closing.push_back(c);
    }
  }
  for (auto& c : closing) connection_close(host, c, true);
  // The origin's notice follows the actions and takes the next server_seq. ReplySlot::fire would
  // lock state_mutex itself, which is already held here, so the notice is sent directly.
  if (origin && origin->origin()) {
    ActionOrigin o = *origin->origin();
    IntentOutcome done{false, {}, result};
    action_outcome_notice(host, uri, o, done);
    origin->fire_silently();
  }
}

void host_handle_response(Host& host, const std::shared_ptr<Connection>& c, const std::string& id, bool is_error,
                          const Value& payload) {
  std::optional<uint64_t> number;
  {
    std::string_view digits = id;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    uint64_t n = 0;
    for (char ch : digits) {
      // Tests for overflow before multiplying: at n = 1844674407370955161 the digit 5 still passes
      // and gives UINT64_MAX, while the digit 6 lowers the bound to 1844674407370955160 and fails.
      if (ch < '0' || ch > '9' || n > (UINT64_MAX - (ch - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + (ch - '0');
    }
    if (ok) number = n;
  }
  ResponseCallback callback;
  if (number) {
    std::lock_guard lock(c->state_mutex);
    auto it = c->host_requests.find(*number);
    if (it != c->host_requests.end()) {
      // Taken out under the lock and called after it is released. Because the entry is erased, a
      // second response to the same id finds nothing and ends in the warning below.
      callback = std::move(it->second);
      c->host_requests.erase(it);
    }
  }
  if (callback) {
    callback(std::make_pair(is_error, payload));
    return;
  }
  host_log_to_connection(host, c, "warn", "protocol",
                         "Ignored a response to the id " + id + ", which no request of the host has");
}

void host_log_to_connection(Host& host, const std::shared_ptr<Connection>& c, std::string_view level,
                            std::string_view category, std::string_view message) {
  std::lock_guard lock(host.state_mutex);
  if (send_log(*c, host.limits(), kRootChannel, level, category, message) == EnqueueOutcome::ClosedNow) {
    connection_close(host, c, true);
  }
}

// Holds the host weakly, so a report that comes after the host has gone is dropped. It locks
// state_mutex itself, so a job's failure is reported after unwinding has released the job's own
// locks.
void host_report(const std::weak_ptr<Host>& weak, const std::string& text) {
  auto host = weak.lock();
  if (!host) return;
  const std::string message = "A job of the host panicked: " + text;
  std::lock_guard lock(host->state_mutex);
  std::vector<std::shared_ptr<Connection>> closing;
  for (auto& [id, c] : host->state.connections) {
    if (send_log(*c, host->limits(), kRootChannel, "error", "panic", message) == EnqueueOutcome::ClosedNow) {
      closing.push_back(c);
    }
  }
  for (auto& c : closing) connection_close(*host, c, true);
}

}  // namespace brume::host
