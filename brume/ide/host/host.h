#pragma once
// The JSON-RPC host: its connections with their outgoing queues, the channel registry, the intake of
// handed-in lines, the delivery rules and the protocol requests (ping, initialize, subscribe,
// unsubscribe, and routing to root commands and channels).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brume/ide/host/execution.h"
#include "brume/ide/host/jsonrpc.h"

namespace brume::host {

struct HostLimits {
  uint64_t max_line_bytes = 16777216;
  uint64_t max_unhandled_input_bytes = 67108864;
  uint64_t max_receive_bytes = 4194304;
  uint64_t max_subscription_backlog_bytes = 8388608;
  uint64_t resync_below_bytes = 1048576;
  uint64_t max_outgoing_bytes = 67108864;
  uint64_t max_waiting_logs = 256;
  uint64_t max_workers = 64;
  std::chrono::nanoseconds worker_idle_time = std::chrono::seconds(10);
};

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);

class Host;
class Connection;
class Channel;

// The answer handle of a request answered later; answers "noResponse" (or "panic" while unwinding)
// when destroyed unanswered.
class SavedRequest {
 public:
  SavedRequest(std::weak_ptr<Host> host, std::weak_ptr<Connection> connection, std::string id);
  ~SavedRequest();
  SavedRequest(const SavedRequest&) = delete;
  SavedRequest& operator=(const SavedRequest&) = delete;
  void answer(bool is_error, const Value& payload);
  bool answered() const { return answered_; }

 private:
  std::weak_ptr<Host> host_;
  std::weak_ptr<Connection> connection_;
  std::string id_;
  bool answered_ = false;
};

// The origin of a dispatched action, told once what became of it.
struct ActionOrigin {
  std::string client_id;
  Value action;
  uint64_t connection_id = 0;
  uint64_t client_seq = 0;
};

struct IntentOutcome {
  bool rejected = false;
  std::string reason;  // rejected
  Value result;        // done
};

class ReplySlot {
 public:
  ReplySlot(ActionOrigin origin, std::weak_ptr<Host> host, std::shared_ptr<const std::string> uri);
  ~ReplySlot();
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  void fire(const IntentOutcome& outcome);
  // Marks the slot fired when its notice went out another way.
  void fire_silently() { origin_.reset(); }
  bool fired() const { return !origin_; }
  const ActionOrigin* origin() const { return origin_ ? &*origin_ : nullptr; }

 private:
  std::optional<ActionOrigin> origin_;
  std::weak_ptr<Host> host_;
  std::shared_ptr<const std::string> uri_;
};

struct ChannelRequest {
  std::string method;
  Value params;
  std::unique_ptr<SavedRequest> reply;
  std::shared_ptr<Host> host;
  std::shared_ptr<Connection> connection;
  uint64_t connection_id = 0;
};

// What the registry holds for every channel but the root channel.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::shared_ptr<const std::string> uri() const = 0;
  // The published state, or the failure text. Called under the host-state lock.
  virtual std::variant<Value, std::string> snapshot() = 0;
  virtual void dispatch(std::unique_ptr<ReplySlot> slot) = 0;
  virtual void request(ChannelRequest request) = 0;
  // Called under the host-state lock.
  virtual void subscribed(uint64_t connection_id) = 0;
  virtual void unsubscribed(uint64_t connection_id) = 0;
  virtual void closed() = 0;
};

struct ChannelEntry {
  std::optional<uint64_t> private_to;
  std::shared_ptr<Channel> channel;
  std::set<uint64_t> subscribers;
};

struct HostState {
  uint64_t server_seq = 0;
  std::map<std::string, ChannelEntry, std::less<>> registry;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;
  std::map<std::string, uint64_t, std::less<>> kind_counters;
};

struct RootCommandContext {
  const Value& params;
  const std::shared_ptr<Host>& host;
  const std::shared_ptr<Connection>& connection;
  uint64_t connection_id;
  std::vector<std::shared_ptr<Channel>>& opened;
};

struct RootCommandOutcome {
  bool is_error = false;
  Value payload;
  static RootCommandOutcome result(Value v) { return {false, std::move(v)}; }
  static RootCommandOutcome error(Value v) { return {true, std::move(v)}; }
};

using RootCommand = std::function<RootCommandOutcome(RootCommandContext&)>;

struct HostConfig {
  std::string name;
  HostLimits limits;
  Version vocabulary_version;
  std::map<std::string, std::shared_ptr<const RootCommand>, std::less<>> root_commands;
  bool manual_timers = false;  // tests: the timers run when the test moves their time on
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  static std::shared_ptr<Host> create(HostConfig config);

  const HostConfig& config() const { return config_; }
  const HostLimits& limits() const { return config_.limits; }
  const std::shared_ptr<WorkerPool>& pool() const { return pool_; }
  const std::shared_ptr<TimerService>& timers() const { return timers_; }
  std::weak_ptr<Host> weak() { return weak_from_this(); }

  std::mutex state_mutex;
  HostState state;  // under state_mutex
  std::atomic<uint64_t> next_connection_id{1};

  explicit Host(HostConfig config) : config_(std::move(config)) {}

 private:
  HostConfig config_;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<TimerService> timers_;
};

void host_report(const std::weak_ptr<Host>& host, const std::string& text);

struct DeliveryRecord {
  std::optional<uint64_t> last_client_seq;
  uint64_t update_bytes = 0;
  uint64_t generation = 0;
  uint64_t waiting_logs = 0;
  uint64_t dropped_logs = 0;
  bool stale = false;
};

struct OutgoingMessage {
  enum class Kind { Update, Log, Plain } kind = Kind::Plain;
  uint64_t subscription = 0;
  uint64_t generation = 0;
  std::shared_ptr<const std::string> text;
};

enum class EnqueueOutcome { Queued, Refused, ClosedNow };
enum class CloseState { Open, Closing, Closed };
enum class HandInOutcome { Accepted, NotUtf8, LineTooLong, InputBudgetExceeded, Closed };
enum class ReceiveOutcome { Messages, Closed, Busy, TimedOut };

using HostResponse = std::optional<std::pair<bool, Value>>;  // none: "no response"; else (is_error, payload)
using ResponseCallback = std::function<void(HostResponse)>;

class Connection {
 public:
  std::shared_ptr<SerialQueue> inbound;
  uint64_t id = 0;
  std::atomic<uint64_t> unhandled_input_bytes{0};

  std::mutex outgoing_mutex;  // guards the next group
  std::deque<OutgoingMessage> outgoing;
  uint64_t backlog_bytes = 0;
  uint64_t next_subscription_id = 0;
  std::map<std::string, uint64_t, std::less<>> subscriptions;
  std::map<uint64_t, DeliveryRecord> delivery;
  bool receiving = false;
  CloseState close_state = CloseState::Open;
  std::condition_variable wake;
  // Whether `outgoing` holds a message: written under the outgoing lock, read by a receive that
  // polls for a reply before it sleeps.
  std::atomic<bool> has_outgoing{false};

  std::mutex state_mutex;  // guards the next group
  std::optional<std::string> client_id;
  uint64_t next_request_id = 0;
  std::map<uint64_t, ResponseCallback> host_requests;
  bool root_subscribed = false;

  std::atomic<bool> open{true};
};

// Holds a connection's outgoing lock; on leaving it wakes the receivers, after the unlock so that a
// woken receiver does not block on the lock its waker still holds.
class OutgoingSection {
 public:
  explicit OutgoingSection(Connection& c) : c_(c), lock_(c.outgoing_mutex) {}
  ~OutgoingSection() {
    lock_.unlock();
    c_.wake.notify_all();
  }

 private:
  Connection& c_;
  std::unique_lock<std::mutex> lock_;
};

// Connections.
std::shared_ptr<Connection> connection_open(const std::shared_ptr<Host>& host);
HandInOutcome connection_hand_in(const std::shared_ptr<Connection>& c, const std::shared_ptr<Host>& host,
                                 std::string_view text);
struct Received {
  ReceiveOutcome outcome;
  std::string buffer;
};
Received connection_receive(const std::shared_ptr<Connection>& c, const std::shared_ptr<Host>& host,
                            int64_t timeout_ms);
void host_connection_release(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c);
// The caller holds the outgoing lock through an OutgoingSection, which wakes the receivers.
EnqueueOutcome connection_enqueue_outgoing(Connection& c, const HostLimits& limits, OutgoingMessage message);
EnqueueOutcome connection_enqueue_locked(Connection& c, const HostLimits& limits, std::string text);
// Queues `text` as a plain message unless a subscription of the connection is stale (then it gives
// none and leaves `text` as it was): a message needs the host-state lock only to resynchronise first.
std::optional<EnqueueOutcome> connection_enqueue_if_fresh(Connection& c, const HostLimits& limits, std::string& text);
// Host-state lock held.
void connection_close(Host& host, const std::shared_ptr<Connection>& c, bool graceful);
uint64_t subscription_register(Connection& c, const std::string& uri);
void subscription_remove(Host& host, const std::shared_ptr<Connection>& c, const std::string& uri);
void connection_forget_subscription(Connection& c, std::string_view uri);

// Answering one connection.
void send_reply(Host& host, const std::shared_ptr<Connection>& c, const std::optional<std::string>& id,
                bool is_error, const Value& payload);
// Host-state lock held.
void deliver_line(Host& host, const std::shared_ptr<Connection>& c, std::string text);
void intake_line(const std::weak_ptr<Host>& host, const std::shared_ptr<Connection>& c, const std::string& line);

// Delivery.
EnqueueOutcome deliver_update(Connection& c, const HostLimits& limits, std::string_view uri,
                              const std::shared_ptr<const std::string>& text);
// Host-state lock held; true when the connection must close.
bool resync_stale_subscriptions(Host& host, const std::shared_ptr<Connection>& c);
EnqueueOutcome send_log(Connection& c, const HostLimits& limits, std::string_view uri, std::string_view level,
                        std::string_view category, std::string_view message);
void log_to_subscribers(Host& host, std::string_view uri, std::string_view level, std::string_view category,
                        std::string_view message);
// Host-state lock held.
void action_outcome_notice(Host& host, std::string_view uri, const ActionOrigin& origin, const IntentOutcome& outcome);
void host_send_request(Host& host, std::string_view uri, uint64_t connection_id, std::string_view method,
                       Value params, ResponseCallback callback);
void host_handle_response(Host& host, const std::shared_ptr<Connection>& c, const std::string& id, bool is_error,
                          const Value& payload);
void host_log_to_connection(Host& host, const std::shared_ptr<Connection>& c, std::string_view level,
                            std::string_view category, std::string_view message);

// Publishes accepted actions of a channel: numbers each, delivers it to every subscriber as an update
// and answers the origin. Takes the host-state lock.
// `swap_state`, when given, runs first under the host-state lock (the channel's new state).
void host_publish_actions(Host& host, std::string_view uri, const std::vector<Value>& actions,
                          ReplySlot* origin, const Value& result, const std::function<void()>& swap_state = {});

// Requests.
struct RequestOutcome {
  enum class Kind { Result, Error, Answered } kind;
  Value payload;
};
RequestOutcome host_handle_request(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                                   const std::string& id, const std::string& method, const Value& params);

// Registers a channel and subscribes the connection to it (for root commands that open a channel).
void host_register_channel(Host& host, const std::shared_ptr<Connection>& c, std::shared_ptr<Channel> channel,
                           bool private_to_connection);
// Removes `channel` from the registry and closes it when no connection subscribes to it; true then.
bool host_close_if_unsubscribed(Host& host, const Channel& channel);

}  // namespace brume::host
