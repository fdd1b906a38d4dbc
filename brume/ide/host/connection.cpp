// Connections: hand-in of text, the outgoing queue, receive, close and subscriptions.
#include "brume/ide/host/host.h"
#include "brume/ide/host/spin.h"
#include "brume/ide/host/utf8.h"

namespace brume::host {

std::shared_ptr<Connection> connection_open(const std::shared_ptr<Host>& host) {
  auto c = std::make_shared<Connection>();
  c->id = host->next_connection_id.fetch_add(1);
  c->inbound = std::make_shared<SerialQueue>(host->pool());
  c->delivery.emplace(0, DeliveryRecord{});
  std::lock_guard lock(host->state_mutex);
  host->state.connections.emplace(c->id, c);
  return c;
}

namespace {

// The job of one handed-in line; gives its bytes back to the input budget however it ends.
struct LineJob {
  std::string line;
  std::weak_ptr<Host> host;
  std::shared_ptr<Connection> connection;
  // The line must keep its length until here, or the budget would drift.
  ~LineJob() { connection->unhandled_input_bytes.fetch_sub(line.size()); }
};

}  // namespace

// Checks the whole text before it queues a line, so a refusal for encoding, length or budget
// leaves nothing behind. The text "a\n\nbc\n" gives the lines a and bc and a total of 3.
HandInOutcome connection_hand_in(const std::shared_ptr<Connection>& c, const std::shared_ptr<Host>& host,
                                 std::string_view text) {
  if (!is_valid_utf8(text)) return HandInOutcome::NotUtf8;
  std::vector<std::string_view> lines;
  uint64_t total = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!is_blank(line)) {
      if (line.size() > host->limits().max_line_bytes) return HandInOutcome::LineTooLong;
      lines.push_back(line);
      total += line.size();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!c->open.load()) return HandInOutcome::Closed;
  if (lines.empty()) return HandInOutcome::Accepted;
  // Adds first and tests after, so two threads cannot both fit into the same room. With a limit of
  // 100 and 60 unhandled, 50 more gives 110 and is taken back; exactly 100 passes.
  const uint64_t now = c->unhandled_input_bytes.fetch_add(total) + total;
  if (now > host->limits().max_unhandled_input_bytes) {
    c->unhandled_input_bytes.fetch_sub(total);
    return HandInOutcome::InputBudgetExceeded;
  }
  std::weak_ptr<Host> weak = host;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto job = std::make_shared<LineJob>(std::string(lines[i]), weak, c);
    // With lines of 3, 4 and 5 bytes refused at the second, the job gives back 4 and the loop 5;
    // the first line is queued and gives back its own 3.
    if (!c->inbound->add([job] { intake_line(job->host, job->connection, job->line); })) {
      // The lines not queued give their bytes back (the job above did so on destruction).
      for (size_t j = i + 1; j < lines.size(); ++j) c->unhandled_input_bytes.fetch_sub(lines[j].size());
      return HandInOutcome::Closed;
    }
  }
  return HandInOutcome::Accepted;
}

namespace {

std::string overflow_log(uint64_t waiting, uint64_t limit) {
  Value params = json::object({{"category", "connection"},
                               {"channel", std::string(kRootChannel)},
                               {"dropped", uint64_t{0}},
                               {"level", "error"},
                               {"message", "The connection closed: " + std::to_string(waiting) +
                                               " bytes wait for receive, over the limit of " +
                                               std::to_string(limit) + " bytes"}});
  return notification_line("x-brume-ide/log", params);
}

// Takes a message out of its subscription's counts, whether it was received or thrown away; the
// caller holds the outgoing lock. A message whose subscription is forgotten has no record and is
// skipped.
void settle_taken(Connection& c, const OutgoingMessage& m) {
  if (m.kind == OutgoingMessage::Kind::Plain) return;
  auto it = c.delivery.find(m.subscription);
  if (it == c.delivery.end()) return;
  DeliveryRecord& r = it->second;
  if (m.kind == OutgoingMessage::Kind::Update) {
    // An update of another generation leaves the present count alone. The min keeps the unsigned
    // count from wrapping below zero.
    if (r.generation == m.generation) r.update_bytes -= std::min<uint64_t>(r.update_bytes, m.text->size());
  } else if (r.waiting_logs > 0) {
    --r.waiting_logs;
  }
}

}  // namespace

// Needs the outgoing lock. The newline counts: with a limit of 100 and 90 waiting, a text of 10
// makes 101 and overflows. The queue is then replaced by one log line, which is queued whatever
// its size.
EnqueueOutcome connection_enqueue_outgoing(Connection& c, const HostLimits& limits, OutgoingMessage message) {
  if (c.close_state != CloseState::Open) return EnqueueOutcome::Refused;
  const uint64_t n = c.backlog_bytes + message.text->size() + 1;
  if (n <= limits.max_outgoing_bytes) {
    c.outgoing.push_back(std::move(message));
    c.backlog_bytes = n;
    c.has_outgoing.store(true, std::memory_order_release);
    return EnqueueOutcome::Queued;
  }
  for (const auto& m : c.outgoing) settle_taken(c, m);
  c.outgoing.clear();
  auto log = std::make_shared<const std::string>(overflow_log(n, limits.max_outgoing_bytes));
  c.backlog_bytes = log->size() + 1;
  c.outgoing.push_back(OutgoingMessage{OutgoingMessage::Kind::Plain, 0, 0, std::move(log)});
  c.has_outgoing.store(true, std::memory_order_release);
  // Closing refuses new messages but lets connection_receive hand out the log before it reports
  // Closed.
  c.close_state = CloseState::Closing;
  return EnqueueOutcome::ClosedNow;
}

EnqueueOutcome connection_enqueue_locked(Connection& c, const HostLimits& limits, std::string text) {
  OutgoingSection section(c);
  return connection_enqueue_outgoing(
      c, limits, OutgoingMessage{OutgoingMessage::Kind::Plain, 0, 0, std::make_shared<const std::string>(std::move(text))});
}

// The text is moved from only when no record is stale; with nullopt the caller still has it.
std::optional<EnqueueOutcome> connection_enqueue_if_fresh(Connection& c, const HostLimits& limits, std::string& text) {
  OutgoingSection section(c);
  for (const auto& [id, record] : c.delivery) {
    if (record.stale) return std::nullopt;
  }
  return connection_enqueue_outgoing(
      c, limits, OutgoingMessage{OutgoingMessage::Kind::Plain, 0, 0, std::make_shared<const std::string>(std::move(text))});
}

namespace {

// A receive that finds nothing while lines of its connection are being handled polls for their
// replies a moment before it sleeps; with no line in hand it sleeps at once, so an idle IDE costs
// nothing.
void await_reply(Connection& c, std::chrono::steady_clock::time_point until) {
  poll_until(until, [&c] {
    return c.has_outgoing.load(std::memory_order_acquire) ||
           c.unhandled_input_bytes.load(std::memory_order_relaxed) == 0 || !c.open.load(std::memory_order_relaxed);
  });
}

}  // namespace

Received connection_receive(const std::shared_ptr<Connection>& c, const std::shared_ptr<Host>& host,
                            int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout leaves the deadline empty and waits until there is a message or a close.
  std::optional<Clock::time_point> deadline;
  if (timeout_ms >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const HostLimits& limits = host->limits();
  Received r{ReceiveOutcome::Messages, {}};
  {
    std::unique_lock lock(c->outgoing_mutex);
    // One receive at a time; a second one returns at once and does not wait.
    if (c->receiving) return {ReceiveOutcome::Busy, {}};
    c->receiving = true;
    bool polled = false;
    for (;;) {
      // Messages come before the close state, so what was queued ahead of a graceful close is
      // still delivered.
      if (!c->outgoing.empty()) break;
      if (c->close_state != CloseState::Open) {
        c->close_state = CloseState::Closed;
        c->receiving = false;
        return {ReceiveOutcome::Closed, {}};
      }
      // Polls once per call, without the lock so that replies can be queued, and with its end
      // capped at the deadline. The loop then starts over, since the queue and the close state may
      // have changed meanwhile.
      if (!polled && c->unhandled_input_bytes.load(std::memory_order_relaxed) > 0) {
        polled = true;
        auto until = Clock::now() + kHandOffPoll;
        if (deadline && *deadline < until) until = *deadline;
        lock.unlock();
        await_reply(*c, until);
        lock.lock();
        continue;
      }
      if (!deadline) {
        c->wake.wait_for(lock, std::chrono::hours(1));
      } else {
        if (Clock::now() >= *deadline) {
          c->receiving = false;
          return {ReceiveOutcome::TimedOut, {}};
        }
        c->wake.wait_until(lock, *deadline);
      }
    }
    size_t taking = 0;
    for (const OutgoingMessage& m : c->outgoing) {
      // The first message goes out even if it alone is over the limit, so it cannot block the
      // queue. With a limit of 10 and three texts of 4, two go out at 5 bytes each and the third
      // waits.
      if (taking && taking + m.text->size() + 1 > limits.max_receive_bytes) break;
      taking += m.text->size() + 1;
    }
    r.buffer.reserve(taking);
    while (!c->outgoing.empty()) {
      const OutgoingMessage& m = c->outgoing.front();
      if (!r.buffer.empty() && r.buffer.size() + m.text->size() + 1 > limits.max_receive_bytes) break;
      r.buffer += *m.text;
      r.buffer += '\n';
      c->backlog_bytes -= std::min<uint64_t>(c->backlog_bytes, m.text->size() + 1);
      settle_taken(*c, m);
      // Last, because m refers to this element.
      c->outgoing.pop_front();
    }
    c->has_outgoing.store(!c->outgoing.empty(), std::memory_order_relaxed);
    c->receiving = false;
  }
  bool stale = false;
  {
    std::lock_guard lock(c->outgoing_mutex);
    if (c->close_state == CloseState::Open && c->backlog_bytes < limits.resync_below_bytes) {
      for (const auto& [id, record] : c->delivery) stale = stale || record.stale;
    }
  }
  // The outgoing lock has been dropped by now: connection_close takes it while the state mutex is
  // held, and the opposite order here could deadlock.
  if (stale) {
    std::lock_guard lock(host->state_mutex);
    if (resync_stale_subscriptions(*host, c)) connection_close(*host, c, true);
  }
  return r;
}

// The caller holds the host's state mutex. A repeated call ends at the erase below, so the
// subscriptions and waiting requests are settled once.
void connection_close(Host& host, const std::shared_ptr<Connection>& c, bool graceful) {
  c->open.exchange(false);
  {
    std::lock_guard lock(c->outgoing_mutex);
    if (graceful) {
      if (c->close_state == CloseState::Open) c->close_state = CloseState::Closing;
    } else {
      c->close_state = CloseState::Closed;
      c->outgoing.clear();
      c->has_outgoing.store(false, std::memory_order_relaxed);
      c->backlog_bytes = 0;
    }
  }
  c->inbound->close();
  {
    std::lock_guard lock(c->outgoing_mutex);
    c->wake.notify_all();
  }
  if (host.state.connections.erase(c->id) == 0) return;
  // Collected first, since subscription_remove may erase registry entries and so break the loop
  // over them.
  std::vector<std::string> uris;
  for (const auto& [uri, entry] : host.state.registry) {
    if (entry.subscribers.count(c->id)) uris.push_back(uri);
  }
  for (const auto& uri : uris) subscription_remove(host, c, uri);
  std::map<uint64_t, ResponseCallback> waiting;
  {
    std::lock_guard lock(c->state_mutex);
    waiting.swap(c->host_requests);
  }
  if (!waiting.empty()) {
    auto shared = std::make_shared<std::map<uint64_t, ResponseCallback>>(std::move(waiting));
    // The callbacks run on the pool, outside the state mutex held here; nullopt tells them that no
    // response will come.
    host.pool()->submit([shared] {
      for (auto& [id, callback] : *shared) callback(std::nullopt);
    });
  }
  if (host.state.connections.empty()) host.pool()->exit_when_idle();
}

void host_connection_release(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(host->state_mutex);
  connection_close(*host, c, false);
}

// Each registration gets a fresh id, so queued messages of an earlier subscription to the same uri
// are not counted against the new one.
uint64_t subscription_register(Connection& c, const std::string& uri) {
  std::lock_guard lock(c.outgoing_mutex);
  const uint64_t id = ++c.next_subscription_id;
  c.subscriptions[uri] = id;
  c.delivery[id] = DeliveryRecord{};
  return id;
}

void connection_forget_subscription(Connection& c, std::string_view uri) {
  std::lock_guard lock(c.outgoing_mutex);
  auto it = c.subscriptions.find(uri);
  if (it == c.subscriptions.end()) return;
  c.delivery.erase(it->second);
  c.subscriptions.erase(it);
}

void subscription_remove(Host& host, const std::shared_ptr<Connection>& c, const std::string& uri) {
  connection_forget_subscription(*c, uri);
  auto it = host.state.registry.find(uri);
  if (it == host.state.registry.end()) return;
  if (it->second.subscribers.erase(c->id) == 0) return;
  // Kept in a local pointer, because erasing the entry may drop the registry's reference before
  // closed is called. The unsubscribed call goes first, so the channel queues that event ahead of
  // its close.
  auto channel = it->second.channel;
  channel->unsubscribed(c->id);
  if (it->second.subscribers.empty()) {
    host.state.registry.erase(it);
    channel->closed();
  }
}

}  // namespace brume::host
