// The host record, answer handles, the intake of lines and the protocol requests.
#include "brume/ide/host/host.h"

#include <exception>

#include "brume/ide/json/reader.h"

namespace brume::host {

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<Version> parse_version(std::string_view text) {
  uint64_t parts[3];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == text.npos ? text.npos : dot - start);
    // Testing n before the part is stored keeps a fourth part from being written past the end of
    // the array.
    if (n == 3 || part.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9' || v > (UINT64_MAX - (ch - '0')) / 10) return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    parts[n++] = v;
    if (dot == text.npos) break;
    start = dot + 1;
  }
  if (n != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

// The pool and the timers are made after the host, because their reporter needs a weak pointer to
// it. A strong one would form a cycle, as the host owns both and they own the reporter.
std::shared_ptr<Host> Host::create(HostConfig config) {
  auto host = std::make_shared<Host>(std::move(config));
  std::weak_ptr<Host> weak = host;
  Reporter reporter = std::make_shared<const std::function<void(const std::string&)>>(
      [weak](const std::string& text) { host_report(weak, text); });
  host->pool_ = std::make_shared<WorkerPool>(reporter, host->config_.limits.max_workers,
                                             host->config_.limits.worker_idle_time);
  host->timers_ = std::make_shared<TimerService>(reporter, host->config_.manual_timers);
  return host;
}

SavedRequest::SavedRequest(std::weak_ptr<Host> host, std::weak_ptr<Connection> connection, std::string id)
    : host_(std::move(host)), connection_(std::move(connection)), id_(std::move(id)) {}

namespace {
// Set when a saved request answers itself while its thread unwinds, so that the intake, which
// catches that unwinding, does not answer the same request a second time.
thread_local bool answered_while_unwinding = false;
}  // namespace

// A request that is dropped without an answer still gets an error, so the client is not left
// waiting. The text depends on whether the object dies through an exception or was simply let go.
SavedRequest::~SavedRequest() {
  if (answered_) return;
  // A destructor that lets an exception out ends the process, and during unwinding this one runs
  // beside another exception, so a failure to send is swallowed.
  try {
    if (std::uncaught_exceptions() > 0) {
      answered_while_unwinding = true;
      answer(true, rpc_error_host_panicked("the request panicked"));
    } else {
      answer(true, rpc_error(-32603, "noResponse", "the channel gave no answer"));
    }
  } catch (...) {
  }
}

void SavedRequest::answer(bool is_error, const Value& payload) {
  // Set before sending, so that a throw from send_reply does not make the destructor answer again.
  // When the host or the connection has gone, the answer is dropped.
  answered_ = true;
  auto host = host_.lock();
  auto connection = connection_.lock();
  if (host && connection) send_reply(*host, connection, id_, is_error, payload);
}

ReplySlot::ReplySlot(ActionOrigin origin, std::weak_ptr<Host> host, std::shared_ptr<const std::string> uri)
    : origin_(std::move(origin)), host_(std::move(host)), uri_(std::move(uri)) {}

// A slot that was never fired rejects its action, so the client learns that the action came to
// nothing. Once origin_ is empty there is nothing left to report.
ReplySlot::~ReplySlot() {
  if (!origin_) return;
  try {
    fire(IntentOutcome{true, std::uncaught_exceptions() > 0 ? "panic: the intent panicked" : "closed", {}});
  } catch (...) {
  }
}

// Emptying origin_ before the notice goes out makes a second call, and the destructor, do nothing.
// This takes host->state_mutex, so the caller must not hold it; host_publish_actions, which does,
// sends its notice without this method.
void ReplySlot::fire(const IntentOutcome& outcome) {
  if (!origin_) return;
  ActionOrigin origin = std::move(*origin_);
  origin_.reset();
  auto host = host_.lock();
  if (!host) return;
  std::lock_guard lock(host->state_mutex);
  action_outcome_notice(*host, *uri_, origin, outcome);
}

// Most of what a connection is sent are replies. One to a connection without a stale subscription
// has nothing to resynchronise first, so it takes only that connection's outgoing lock, not the
// host-state lock that every connection shares; the host-state lock is needed again only to close
// the connection when the reply overflowed its queue.
void send_reply(Host& host, const std::shared_ptr<Connection>& c, const std::optional<std::string>& id,
                bool is_error, const Value& payload) {
  std::string text = reply_line(id, is_error, payload);
  // An empty result means that the line was not queued and has to go through deliver_line, which
  // resynchronises first. The text is therefore kept until then.
  const auto queued = connection_enqueue_if_fresh(*c, host.limits(), text);
  if (queued && *queued != EnqueueOutcome::ClosedNow) return;
  std::lock_guard lock(host.state_mutex);
  if (queued) {
    connection_close(host, c, true);
  } else {
    deliver_line(host, c, std::move(text));
  }
}

// Needs host.state_mutex held by the caller. The resync goes first, so that the client has fresh
// state before it reads this line, and the line is queued even when the connection is about to be
// closed.
void deliver_line(Host& host, const std::shared_ptr<Connection>& c, std::string text) {
  const bool closing = resync_stale_subscriptions(host, c);
  const auto outcome = connection_enqueue_locked(*c, host.limits(), std::move(text));
  if (closing || outcome == EnqueueOutcome::ClosedNow) connection_close(host, c, true);
}

namespace {

// An action has no request id, so a refusal goes back as a rejected action notice that carries
// clientSeq. Without a readable channel or clientSeq no such notice can be built, and a log takes
// its place.
void dispatch_action(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c, const Value& params) {
  DispatchParams p;
  try {
    p = read_dispatch_params(params);
  } catch (const json::Fault& fault) {
    host_log_to_connection(*host, c, "warn", "protocol",
                           "Dropped a dispatchAction without a readable channel or clientSeq: dispatchAction: " +
                               fault.text());
    return;
  }
  ActionOrigin origin;
  {
    std::lock_guard lock(c->state_mutex);
    origin.client_id = c->client_id.value_or("");
  }
  origin.action = std::move(p.action);
  origin.connection_id = c->id;
  origin.client_seq = p.client_seq;
  std::unique_lock lock(host->state_mutex);
  std::string reason;
  if (p.channel == kRootChannel) {
    // The root channel takes no actions, so both outcomes are rejections. Here the connection's
    // state_mutex is taken inside the host's; taking them the other way round elsewhere could
    // deadlock.
    std::lock_guard state(c->state_mutex);
    reason = c->root_subscribed ? "unknownAction" : "notSubscribed";
  } else {
    auto entry = host->state.registry.find(p.channel);
    const Value* type = origin.action.find("type");
    // A channel private to another connection is answered like a missing one, so the sender cannot
    // tell that it exists. That is why this check comes before the subscription check.
    if (entry == host->state.registry.end() ||
        (entry->second.private_to && *entry->second.private_to != c->id)) {
      reason = "unknownChannel";
    } else if (!entry->second.subscribers.count(c->id)) {
      reason = "notSubscribed";
    } else if (!type || !type->is_string()) {
      reason = "badAction";
    } else {
      auto channel = entry->second.channel;
      auto uri = channel->uri();
      // Released before dispatch, because the channel may fire the slot at once, and firing locks
      // state_mutex. The copied shared pointer keeps the channel alive if it leaves the registry
      // meanwhile.
      lock.unlock();
      channel->dispatch(std::make_unique<ReplySlot>(std::move(origin), host->weak(), uri));
      return;
    }
  }
  action_outcome_notice(*host, p.channel, origin, IntentOutcome{true, reason, {}});
}

void act_on(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c, MessageClass& m) {
  using K = MessageClass::Kind;
  switch (m.kind) {
    case K::ErrorReply:
      send_reply(*host, c, m.id, true, m.payload);
      return;
    case K::Request: {
      const RequestOutcome outcome = host_handle_request(host, c, *m.id, m.method, m.params);
      // Answered means that the reply was queued already or that a SavedRequest will send it, so
      // sending here would answer twice.
      if (outcome.kind == RequestOutcome::Kind::Answered) return;
      const bool is_error = outcome.kind == RequestOutcome::Kind::Error;
      send_reply(*host, c, m.id, is_error, outcome.payload);
      // serve_initialize uses -32005 for its two version mismatches, and they end the connection
      // once the error is queued. Its other errors leave the connection open and uninitialised, so
      // the client may send initialize again.
      if (m.method == "initialize" && is_error) {
        const Value* code = outcome.payload.find("code");
        if (code && code->is_signed() && code->as_signed() == -32005) {
          std::lock_guard lock(host->state_mutex);
          connection_close(*host, c, true);
        }
      }
      return;
    }
    case K::Notification: {
      bool initialized;
      {
        std::lock_guard lock(c->state_mutex);
        initialized = c->client_id.has_value();
      }
      if (!initialized) {
        host_log_to_connection(*host, c, "warn", "protocol",
                               "Ignored the notification " + m.method + " before initialize");
        return;
      }
      // After initialize, a notification with another method is passed over without a log.
      if (m.method == "dispatchAction") dispatch_action(host, c, m.params);
      return;
    }
    case K::Response:
      host_handle_response(*host, c, *m.id, m.is_error, m.payload);
      return;
    case K::BrokenResponse:
      host_log_to_connection(*host, c, "warn", "protocol", "A broken response to the id " + *m.id + ": " + m.text);
      // The response still reaches its callback, as an error, so that whoever made the request is
      // not left waiting. If the id is unknown too, a second warning follows.
      host_handle_response(*host, c, *m.id, true, rpc_error(-32600, "badResponse", m.text));
      return;
    case K::Ignored:
      host_log_to_connection(*host, c, "warn", "protocol", "Ignored a message: " + m.text);
      return;
  }
}

}  // namespace

// Handles one line and lets no exception out. A failure is logged to the connection, and a request
// is answered with an error unless its SavedRequest has done so while unwinding.
void intake_line(const std::weak_ptr<Host>& weak, const std::shared_ptr<Connection>& c, const std::string& line) {
  auto host = weak.lock();
  if (!host || !c->open.load()) return;
  MessageClass m = classify_line(line);
  const bool is_request = m.kind == MessageClass::Kind::Request;
  // The id is copied first, because act_on gets the message by a mutable reference and the handler
  // below still needs the id.
  const std::optional<std::string> id = m.id;
  // The flag belongs to the thread, which may serve many lines, so a value left from an earlier
  // one must not suppress this line's error reply.
  answered_while_unwinding = false;
  try {
    act_on(host, c, m);
  } catch (...) {
    const std::string text = panic_text(std::current_exception());
    try {
      host_log_to_connection(*host, c, "error", "panic", "The host panicked on a message: " + text);
      if (is_request && !answered_while_unwinding) send_reply(*host, c, id, true, rpc_error_host_panicked(text));
    } catch (...) {
    }
  }
}

// ---- protocol requests ----

namespace {

// act_on sends the payload of a Result or an Error; Answered carries none, because the reply takes
// another path.
RequestOutcome result(Value v) { return {RequestOutcome::Kind::Result, std::move(v)}; }
RequestOutcome error(Value v) { return {RequestOutcome::Kind::Error, std::move(v)}; }
RequestOutcome answered() { return {RequestOutcome::Kind::Answered, {}}; }

// The `channel` member, or the badParams error.
std::variant<std::string, Value> read_channel_params(std::string_view method, const Value& params) {
  std::string channel;
  try {
    json::read_record(params, "struct ChannelParams",
                      {{"channel", true, [&](const Value& v) { channel = json::read_string_member(v); }}});
  } catch (const json::Fault& fault) {
    return rpc_error_bad_params(std::string(method) + ": " + fault.text());
  }
  return channel;
}

std::optional<Value> require_root_channel(std::string_view method, std::string_view channel) {
  if (channel == kRootChannel) return std::nullopt;
  return rpc_error_bad_params(std::string(method) + " addresses the channel bmhp-root://, not " + std::string(channel));
}

const Version kHostProtocol{1, 0, 0};

Value supported_versions_json() { return Value(json::Array{Value(kHostProtocol.text())}); }

bool accepts(const Version& h, const Version& o) {
  if (o.major != h.major) return false;
  if (o.minor == h.minor) return o.patch >= h.patch;
  return o.major != 0 && o.minor > h.minor;
}

Value vocabulary_meta(const Version& v) {
  return json::object({{"x-brume-ide", json::object({{"version", v.text()}})}});
}

// The initial subscriptions are merely counted, since serve_initialize refuses a list that is not
// empty.
struct InitializeParams {
  std::string channel;
  std::vector<std::string> protocol_versions;
  std::string client_id;
  size_t initial_subscriptions = 0;
  std::string vocabulary;
};

InitializeParams read_initialize_params(const Value& params) {
  InitializeParams p;
  auto string_array = [](const Value& v, auto&& each) {
    if (!v.is_array()) json::fail_invalid_type(v, "a sequence");
    for (const Value& item : v.as_array()) each(std::string(json::read_string_member(item)));
  };
  json::read_record(
      params, "struct InitializeParams",
      {{"channel", true, [&](const Value& v) { p.channel = json::read_string_member(v); }},
       {"protocolVersions", true,
        [&](const Value& v) { string_array(v, [&](std::string s) { p.protocol_versions.push_back(std::move(s)); }); }},
       {"clientId", true, [&](const Value& v) { p.client_id = json::read_string_member(v); }},
       {"initialSubscriptions", false,
        [&](const Value& v) { string_array(v, [&](std::string) { ++p.initial_subscriptions; }); }},
       {"_meta", true, [&](const Value& v) { p.vocabulary = read_initialize_meta(v); }}});
  return p;
}

// client_id is the mark of an initialised connection and is set after the last check, so a refused
// initialize changes nothing on the connection.
RequestOutcome serve_initialize(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                                const std::string& id, const Value& params) {
  InitializeParams p;
  try {
    p = read_initialize_params(params);
  } catch (const json::Fault& fault) {
    return error(rpc_error_bad_params("initialize: " + fault.text()));
  }
  if (auto e = require_root_channel("initialize", p.channel)) return error(std::move(*e));
  std::optional<size_t> chosen;
  Version best;
  // Picks the highest acceptable offer: from "1.0.0", "1.2.0" and "2.0.0" it takes index 1. One
  // malformed entry refuses the whole request, even when an earlier entry was acceptable.
  for (size_t i = 0; i < p.protocol_versions.size(); ++i) {
    auto v = parse_version(p.protocol_versions[i]);
    if (!v) {
      return error(rpc_error_bad_params("initialize: the protocol version " + json::quoted(p.protocol_versions[i]) +
                                        " is no MAJOR.MINOR.PATCH"));
    }
    if (accepts(kHostProtocol, *v) && (!chosen || *v >= best)) {
      chosen = i;
      best = *v;
    }
  }
  if (!chosen) {
    std::string offers = "[";
    for (size_t i = 0; i < p.protocol_versions.size(); ++i) {
      if (i) offers += ", ";
      offers += json::quoted(p.protocol_versions[i]);
    }
    offers += "]";
    Value e = rpc_error(-32005, "bmhpVersion",
                        "the host speaks BMHP " + kHostProtocol.text() + ", and the client offers " + offers);
    e.as_object()["data"].as_object()["supportedVersions"] = supported_versions_json();
    return error(std::move(e));
  }
  if (p.initial_subscriptions > 0) {
    return error(rpc_error_bad_params("initialize: initialSubscriptions is not served, subscribe after initialize"));
  }
  auto needed = parse_version(p.vocabulary);
  if (!needed) {
    return error(rpc_error_bad_params("initialize: _meta[\"x-brume-ide\"].version " + json::quoted(p.vocabulary) +
                                      " is no MAJOR.MINOR.PATCH"));
  }
  const Version& h = host->config().vocabulary_version;
  const Version& n = *needed;
  // The direction is the reverse of accepts: the host must be at least as new as the client needs.
  // A host at 1.4.2 serves 1.3.9 and 1.4.2, but not 1.4.3 or 2.0.0; one at 0.3.1 does not serve
  // 0.2.0.
  const bool serves = h.major == n.major && ((h.minor == n.minor && h.patch >= n.patch) ||
                                             (h.minor != n.minor && h.major != 0 && h.minor > n.minor));
  if (!serves) {
    Value e = rpc_error(-32005, "vocabularyVersion",
                        "the host speaks x-brume-ide " + h.text() + ", and the client needs ^" + n.text());
    auto& data = e.as_object()["data"].as_object();
    data["supportedVersions"] = supported_versions_json();
    data["_meta"] = vocabulary_meta(h);
    return error(std::move(e));
  }
  {
    // Set before the reply is queued, so a client that acts on the reply is already counted as
    // initialised.
    std::lock_guard lock(c->state_mutex);
    c->client_id = p.client_id;
  }
  std::lock_guard lock(host->state_mutex);
  Value r = json::object({{"_meta", vocabulary_meta(h)},
                          {"protocolVersion", p.protocol_versions[*chosen]},
                          {"serverInfo", json::object({{"name", host->config().name}})},
                          {"serverSeq", host->state.server_seq},
                          {"snapshots", Value(json::Array{})}});
  deliver_line(*host, c, reply_line(id, false, r));
  return answered();
}

RequestOutcome serve_subscribe(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                               const std::string& id, const Value& params) {
  auto channel = read_channel_params("subscribe", params);
  if (auto* e = std::get_if<Value>(&channel)) return error(std::move(*e));
  const std::string& uri = std::get<std::string>(channel);
  // Held until the reply is queued, so that snapshot, fromSeq and registration form one step.
  // host_publish_actions takes the same lock, so no action can fall between the snapshot and the
  // subscription or get ahead of the reply.
  std::lock_guard lock(host->state_mutex);
  // A connection that is no longer listed must not be added to a subscriber set, where its id
  // would outlive it.
  if (!host->state.connections.count(c->id)) return error(rpc_error(-32008, "closed", "the connection is closed"));
  Value state;
  if (uri == kRootChannel) {
    std::lock_guard st(c->state_mutex);
    if (c->root_subscribed) return error(rpc_error_already_subscribed(uri));
    c->root_subscribed = true;
    state = json::object({{"agents", Value(json::Array{})}});
  } else {
    auto entry = host->state.registry.find(uri);
    if (entry == host->state.registry.end() || (entry->second.private_to && *entry->second.private_to != c->id)) {
      return error(rpc_error_unknown_channel(uri));
    }
    if (entry->second.subscribers.count(c->id)) return error(rpc_error_already_subscribed(uri));
    auto snapshot = entry->second.channel->snapshot();
    // The snapshot comes before the registration, so a failure returns here with no subscription
    // to undo.
    if (auto* failure = std::get_if<std::string>(&snapshot)) return error(rpc_error(-32603, "snapshot", *failure));
    state = std::move(std::get<Value>(snapshot));
    entry->second.subscribers.insert(c->id);
    subscription_register(*c, uri);
    // This runs with host->state_mutex held, whereas run_root_command makes the same call without
    // it, so a channel cannot count on either.
    entry->second.channel->subscribed(c->id);
  }
  Value r = json::object({{"snapshot", json::object({{"fromSeq", host->state.server_seq},
                                                     {"resource", uri},
                                                     {"state", std::move(state)}})}});
  deliver_line(*host, c, reply_line(id, false, r));
  return answered();
}

RequestOutcome serve_unsubscribe(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                                 const Value& params) {
  auto channel = read_channel_params("unsubscribe", params);
  if (auto* e = std::get_if<Value>(&channel)) return error(std::move(*e));
  const std::string& uri = std::get<std::string>(channel);
  // The root subscription is just a flag on the connection, with no registry entry, so the
  // connection's own lock is enough.
  if (uri == kRootChannel) {
    std::lock_guard st(c->state_mutex);
    if (!c->root_subscribed) return error(rpc_error_not_subscribed(uri));
    c->root_subscribed = false;
    return result(Value(json::Object{}));
  }
  std::lock_guard lock(host->state_mutex);
  auto entry = host->state.registry.find(uri);
  if (entry == host->state.registry.end() || (entry->second.private_to && *entry->second.private_to != c->id)) {
    return error(rpc_error_unknown_channel(uri));
  }
  if (!entry->second.subscribers.count(c->id)) return error(rpc_error_not_subscribed(uri));
  subscription_remove(*host, c, uri);
  return result(Value(json::Object{}));
}

// Runs on a pool worker. The channels that the command opened are collected in opened and are
// either announced on success or taken back on an error, a thrown failure included.
void run_root_command(const std::weak_ptr<Host>& weak, const std::string& method, std::unique_ptr<SavedRequest> reply,
                      const std::shared_ptr<Connection>& c, const std::shared_ptr<const RootCommand>& command,
                      const Value& params) {
  auto host = weak.lock();
  if (!host) return;
  std::vector<std::shared_ptr<Channel>> opened;
  RootCommandOutcome outcome;
  try {
    RootCommandContext context{params, host, c, c->id, opened};
    outcome = (*command)(context);
  } catch (...) {
    const std::string text = panic_text(std::current_exception());
    host_log_to_connection(*host, c, "error", "panic", "The root command " + method + " panicked: " + text);
    outcome = RootCommandOutcome::error(rpc_error_host_panicked(text));
  }
  if (!outcome.is_error) {
    // The reply goes first, so that the client has the command's result before the channel can
    // react to its subscriber.
    reply->answer(false, outcome.payload);
    for (auto& channel : opened) channel->subscribed(c->id);
    return;
  }
  {
    // Undoes both sides of the registration under one lock: the registry entry and the
    // connection's own subscription. closed() is called after the lock is released, and the error
    // reply is sent last.
    std::lock_guard lock(host->state_mutex);
    for (auto& channel : opened) {
      host->state.registry.erase(*channel->uri());
      connection_forget_subscription(*c, *channel->uri());
    }
  }
  for (auto& channel : opened) channel->closed();
  reply->answer(true, outcome.payload);
}

// Requests to the root channel run as commands on the pool; others go to the channel itself, on
// the calling thread. In both cases a SavedRequest carries the duty to answer.
RequestOutcome route(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c, const std::string& id,
                     const std::string& method, const Value& params) {
  const Value* channel = params.find("channel");
  if (!channel || !channel->is_string()) return error(rpc_error_bad_params(method + ": the params carry no string channel"));
  const std::string& uri = channel->as_string();
  if (uri == kRootChannel) {
    auto found = host->config().root_commands.find(method);
    if (found == host->config().root_commands.end()) return error(rpc_error_unknown_method(method));
    // The job is a std::function, which needs a copyable closure, and a unique_ptr cannot be
    // copied; the shared box round it can.
    auto reply = std::make_shared<std::unique_ptr<SavedRequest>>(std::make_unique<SavedRequest>(host->weak(), c, id));
    auto command = found->second;
    std::weak_ptr<Host> weak = host;
    host->pool()->submit([weak, method, reply, c, command, params] {
      run_root_command(weak, method, std::move(*reply), c, command, params);
    });
    return answered();
  }
  std::shared_ptr<Channel> target;
  {
    std::lock_guard lock(host->state_mutex);
    auto entry = host->state.registry.find(uri);
    if (entry == host->state.registry.end() || (entry->second.private_to && *entry->second.private_to != c->id)) {
      return error(rpc_error_unknown_channel(uri));
    }
    if (!entry->second.subscribers.count(c->id)) return error(rpc_error_not_subscribed(uri));
    // Copied under the lock, so that the channel outlives its registry entry and handles the
    // request without the host's lock.
    target = entry->second.channel;
  }
  target->request(ChannelRequest{method, params, std::make_unique<SavedRequest>(host->weak(), c, id), host, c, c->id});
  return answered();
}

}  // namespace

// ping works before initialize; the other methods need client_id to be set. The value is read
// once, so its lock is not held while the request is served.
RequestOutcome host_handle_request(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                                   const std::string& id, const std::string& method, const Value& params) {
  bool initialized;
  {
    std::lock_guard lock(c->state_mutex);
    initialized = c->client_id.has_value();
  }
  if (method == "ping") {
    auto channel = read_channel_params("ping", params);
    if (auto* e = std::get_if<Value>(&channel)) return error(std::move(*e));
    if (auto e = require_root_channel("ping", std::get<std::string>(channel))) return error(std::move(*e));
    return result(Value(json::Object{}));
  }
  if (method == "initialize") {
    if (initialized) return error(rpc_error(-32600, "alreadyInitialized", "initialize came twice"));
    return serve_initialize(host, c, id, params);
  }
  if (!initialized) return error(rpc_error(-32600, "notInitialized", method + " came before initialize"));
  if (method == "subscribe") return serve_subscribe(host, c, id, params);
  if (method == "unsubscribe") return serve_unsubscribe(host, c, params);
  return route(host, c, id, method, params);
}

// The connection becomes a subscriber at once, without a snapshot being sent here. An entry
// already registered under the same uri is replaced.
void host_register_channel(Host& host, const std::shared_ptr<Connection>& c, std::shared_ptr<Channel> channel,
                           bool private_to_connection) {
  const std::string uri = *channel->uri();
  std::lock_guard lock(host.state_mutex);
  ChannelEntry entry;
  if (private_to_connection) entry.private_to = c->id;
  entry.channel = std::move(channel);
  entry.subscribers.insert(c->id);
  host.state.registry[uri] = std::move(entry);
  // The subscription is kept twice, in the entry's subscribers and on the connection, and
  // deliver_update finds nothing if the second is missing.
  subscription_register(*c, uri);
}

// Closes the channel if nobody subscribes to it. The check and the removal share one lock, so no
// subscribe can slip in between. False also covers a uri that is unregistered or now belongs to
// another channel object.
bool host_close_if_unsubscribed(Host& host, const Channel& channel) {
  std::shared_ptr<Channel> closing;
  {
    std::lock_guard lock(host.state_mutex);
    auto it = host.state.registry.find(*channel.uri());
    if (it == host.state.registry.end() || it->second.channel.get() != &channel || !it->second.subscribers.empty()) {
      return false;
    }
    // Moved out before the erase, so that the channel stays alive for closed(), which runs after
    // the lock is released.
    closing = std::move(it->second.channel);
    host.state.registry.erase(it);
  }
  closing->closed();
  return true;
}

}  // namespace brume::host
