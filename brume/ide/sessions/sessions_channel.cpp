#include "brume/ide/sessions/sessions_channel.h"

#include <set>

#include "brume/ide/core/watcher.h"
#include "brume/ide/host/channel_host.h"
#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_channel.h"
#include "brume/ide/peers/peer_server.h"

namespace brume::sessions {

using host::ChannelRequest;
using host::Effects;
using host::Event;
using host::RootCommandContext;
using host::RootCommandOutcome;
using host::SavedRequest;
using host::Step;
using json::Value;

namespace {

const std::chrono::milliseconds kRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
                                                  std::chrono::seconds(10), std::chrono::seconds(30)};
constexpr auto kReconcilePeriod = std::chrono::seconds(60);
constexpr auto kStopReplyWait = std::chrono::seconds(2);
constexpr auto kSubscribeTimeout = std::chrono::seconds(60);

using Fingerprint = FileIdentity;

std::optional<Fingerprint> fingerprint_of(const std::string& path) { return read_file_identity(path); }

// ---- state and its changes

struct SessionsState {
  std::string dir;
  std::string status = "scanning";
  std::map<std::string, Value> sessions;
  std::map<std::string, std::string> unreadable;
};

enum class Op { Set, SetUnreadable, Clear, AgentEnded, MarkProbing, Status, Barrier,
                SessionSet, SessionRemoved, UnreadableSet, UnreadableRemoved, StatusChanged };

struct SessionsAction {
  Op op = Op::Status;
  std::string key;
  Value value;
  std::string text;  // reason or status
};

// ---- the channel's private record

struct Record {
  std::optional<Fingerprint> fingerprint;
  std::optional<int32_t> supervisor;
  uint64_t created_at_ms = 0;
  uint64_t connection_watch = 0;
  std::optional<uint64_t> process_watch;
};

struct ProbeWait {
  std::vector<uint64_t> generations;
  bool rerun = false;
  std::vector<uint64_t> rerun_generations;
  bool rerun_force = false;
  bool is_rerun = false;  // the second run of a dropped result
};

// The ids of both published maps when a reconcile listing started.
struct ReconcileStart {
  std::set<std::string> sessions, unreadable;
};

struct Listing {
  std::unique_ptr<SavedRequest> rescan;
  std::optional<ReconcileStart> reconcile;
  std::optional<std::string> error;
  int pending = 1;
  bool status_listing = false;
};

struct PendingStop {
  uint64_t ticket = 0;
  std::unique_ptr<SavedRequest> reply;
  Value answer;
};

struct SessionsKind;
using SessionsChannel = host::ChannelHost<SessionsKind>;

struct SessionsContext {
  std::string dir;
  std::optional<std::string> failure;
  std::weak_ptr<SessionsChannel> self;
  std::weak_ptr<host::Host> host;
  std::shared_ptr<core::Watcher> watcher;
  std::optional<uint64_t> directory_watch;
  std::map<std::string, Record> records;
  std::map<std::string, std::pair<std::optional<Fingerprint>, bool>> fingerprints;  // (fingerprint, gone)
  std::map<std::string, ProbeWait> probes;
  std::map<uint64_t, Listing> listings;
  uint64_t next_generation = 0;
  std::map<uint64_t, std::string> process_watches, connection_watches;
  // Per running reconcile listing: the ids whose changes it does not report.
  std::map<uint64_t, std::set<std::string>> reconciles;
  std::map<std::string, std::pair<size_t, uint64_t>> probe_counts;  // unreadable results in a row, last sequence
  uint64_t probe_sequence = 0;
  std::map<std::string, std::vector<PendingStop>> pending_stops;
  uint64_t stop_ticket = 0, next_token = 0;
  int phase = 4;  // 0..3 a waiting status, 4 a status listing runs, 5 a retry waits, 6 published
  size_t retry_count = 0;
  bool listing_failure_logged = false, had_subscriber = false, failure_logged = false;
};

struct SessionsEffect {};

struct SessionsKind {
  using Action = SessionsAction;
  using State = SessionsState;
  using Context = SessionsContext;
  using Effect = SessionsEffect;
  static host::Verdict<SessionsKind> reduce(Context&, const State& s, const Action& a);
  static void apply(State& s, const Action& a);
  static std::variant<Value, std::string> serialize_action(const Action& a);
  static std::variant<Value, std::string> serialize_state(const State& s);
  static void run_effect(const Effect&, Context&, Effects<SessionsKind>&) {}
  static void close_hook(Context& ctx, Effects<SessionsKind>& fx);
  static Event<SessionsKind> on_dispatch(std::unique_ptr<host::ReplySlot> slot);
  static Event<SessionsKind> on_request(ChannelRequest request);
  static Event<SessionsKind> on_subscribed(uint64_t);
  static Event<SessionsKind> on_unsubscribed(uint64_t) {
    return [](Context&, Effects<SessionsKind>&) {};
  }
};

using Fx = Effects<SessionsKind>;
using S = Step<SessionsKind>;

const char* const kStatusWords[] = {"scanning", "watching", "missing", "failed"};

host::Verdict<SessionsKind> SessionsKind::reduce(Context&, const State& s, const Action& a) {
  std::vector<Action> changes;
  auto change = [&](Op op, const std::string& key, Value value = {}, std::string text = {}) {
    changes.push_back(Action{op, key, std::move(value), std::move(text)});
  };
  const bool in_sessions = s.sessions.count(a.key) > 0, in_unreadable = s.unreadable.count(a.key) > 0;
  switch (a.op) {
    case Op::Set:
      if (in_sessions && s.sessions.at(a.key) == a.value) break;
      change(Op::SessionSet, a.key, a.value);
      if (in_unreadable) change(Op::UnreadableRemoved, a.key);
      break;
    case Op::SetUnreadable:
      if (in_unreadable && s.unreadable.at(a.key) == a.text) break;
      change(Op::UnreadableSet, a.key, {}, a.text);
      if (in_sessions) change(Op::SessionRemoved, a.key);
      break;
    case Op::Clear:
      if (in_sessions) change(Op::SessionRemoved, a.key);
      if (in_unreadable) change(Op::UnreadableRemoved, a.key);
      break;
    case Op::AgentEnded:
      if (in_sessions) {
        Value info = s.sessions.at(a.key);
        const Value* child = info.find("child_pid");
        if (info.is_object() && child && !child->is_null()) {
          info.as_object()["child_pid"] = nullptr;
          change(Op::SessionSet, a.key, std::move(info));
        }
      }
      break;
    case Op::MarkProbing:
      if (!in_sessions && !in_unreadable) change(Op::UnreadableSet, a.key, {}, "probing");
      break;
    case Op::Status:
      if (s.status != a.text) change(Op::StatusChanged, {}, {}, a.text);
      break;
    case Op::Barrier:
      break;
    default:
      changes.push_back(a);
  }
  if (changes.empty()) return host::Verdict<SessionsKind>::answer(Value());
  return host::Verdict<SessionsKind>::accept(std::move(changes), {}, Value());
}

void SessionsKind::apply(State& s, const Action& a) {
  switch (a.op) {
    case Op::SessionSet: s.sessions[a.key] = a.value; break;
    case Op::SessionRemoved: s.sessions.erase(a.key); break;
    case Op::UnreadableSet: s.unreadable[a.key] = a.text; break;
    case Op::UnreadableRemoved: s.unreadable.erase(a.key); break;
    case Op::StatusChanged: s.status = a.text; break;
    default: break;
  }
}

std::variant<Value, std::string> SessionsKind::serialize_action(const Action& a) {
  switch (a.op) {
    case Op::SessionSet: return json::object({{"key", a.key}, {"type", "x-brume-ide/sessionSet"}, {"value", a.value}});
    case Op::SessionRemoved: return json::object({{"key", a.key}, {"type", "x-brume-ide/sessionRemoved"}});
    case Op::UnreadableSet:
      return json::object({{"key", a.key}, {"type", "x-brume-ide/sessionUnreadableSet"}, {"value", json::object({{"reason", a.text}})}});
    case Op::UnreadableRemoved: return json::object({{"key", a.key}, {"type", "x-brume-ide/sessionUnreadableRemoved"}});
    case Op::StatusChanged: return json::object({{"status", a.text}, {"type", "x-brume-ide/sessionsStatusChanged"}});
    default: return std::string("an update is no change");
  }
}

std::variant<Value, std::string> SessionsKind::serialize_state(const State& s) {
  json::Object sessions, unreadable;
  for (const auto& [k, v] : s.sessions) sessions[k] = v;
  for (const auto& [k, v] : s.unreadable) unreadable[k] = json::object({{"reason", v}});
  return json::object({{"dir", s.dir}, {"sessions", Value(std::move(sessions))}, {"status", s.status},
                       {"unreadable", Value(std::move(unreadable))}});
}

// ---- helpers on the channel's turn

void log(Fx& fx, int level, std::string category, std::string message) {
  fx.add(S{S::Log{std::move(category), std::move(message), level}});
}

void reply(Fx& fx, std::unique_ptr<SavedRequest> request, bool is_error, Value payload) {
  fx.add(S{S::Reply{is_error, std::move(payload), std::move(request)}});
}

void send_waiting_stops(SessionsContext& ctx, Fx& fx, const std::string& id) {
  auto it = ctx.pending_stops.find(id);
  if (it == ctx.pending_stops.end()) return;
  for (auto& stop : it->second) reply(fx, std::move(stop.reply), false, std::move(stop.answer));
  ctx.pending_stops.erase(it);
}

// Emits an update; once published, answers the stops that wait for the id to leave `sessions`.
void emit(Fx& fx, SessionsAction update) {
  const std::string key = update.key;
  fx.add(S{S::Dispatch{std::move(update), nullptr,
                       [key](SessionsContext& ctx, Fx& fx, const host::IntentOutcome&) {
                         auto channel = ctx.self.lock();
                         if (!channel || key.empty()) return;
                         if (!channel->published()->sessions.count(key)) send_waiting_stops(ctx, fx, key);
                       }}});
}

template <class T>
void blocking(Fx& fx, std::function<T()> work, std::function<void(SessionsContext&, Fx&, std::optional<T>, const std::string&)> done) {
  fx.add(S{S::Job{[work = std::move(work), done = std::move(done)]() mutable -> Event<SessionsKind> {
    auto value = std::make_shared<std::optional<T>>();
    std::string panic;
    try {
      *value = work();
    } catch (...) {
      panic = host::panic_text(std::current_exception());
    }
    return [done = std::move(done), value, panic](SessionsContext& ctx, Fx& fx) mutable {
      if (!*value) log(fx, 3, "panic", "A blocking job panicked: " + panic);
      done(ctx, fx, std::move(*value), panic);
    };
  }}});
}

void post(const std::weak_ptr<SessionsChannel>& weak, Event<SessionsKind> event) {
  if (auto channel = weak.lock()) channel->queue_event(std::move(event));
}

void unwatch(SessionsContext& ctx, uint64_t watch) {
  if (ctx.watcher) ctx.watcher->unwatch_sink(watch);  // errors of the removal are dropped
}

void forget(SessionsContext& ctx, const std::string& id) {
  auto it = ctx.records.find(id);
  if (it == ctx.records.end()) return;
  ctx.connection_watches.erase(it->second.connection_watch);
  unwatch(ctx, it->second.connection_watch);
  if (it->second.process_watch) {
    ctx.process_watches.erase(*it->second.process_watch);
    unwatch(ctx, *it->second.process_watch);
  }
  ctx.records.erase(it);
}

void forget_all(SessionsContext& ctx) {
  while (!ctx.records.empty()) forget(ctx, ctx.records.begin()->first);
}

// Drops the watcher on a blocking worker: that waits for its thread to end.
void drop_watcher(SessionsContext& ctx, Fx& fx);

void touch_reconciles(SessionsContext& ctx, const std::string& id) {
  for (auto& [generation, ids] : ctx.reconciles) ids.insert(id);
}

void fail(SessionsContext& ctx, Fx& fx, const std::string& text) {
  if (!ctx.failure) ctx.failure = text;
  emit(fx, SessionsAction{Op::Status, {}, {}, "failed"});
  if (ctx.had_subscriber && !ctx.failure_logged) {
    ctx.failure_logged = true;
    log(fx, 3, "sessions", *ctx.failure);
  }
  forget_all(ctx);
  ctx.directory_watch.reset();
  drop_watcher(ctx, fx);
}

void drop_watcher(SessionsContext& ctx, Fx& fx) {
  if (auto watcher = std::move(ctx.watcher)) {
    blocking<bool>(fx, [watcher]() mutable { watcher.reset(); return true; }, [](SessionsContext&, Fx&, std::optional<bool>, const std::string&) {});
  }
}

void SessionsKind::close_hook(Context& ctx, Fx& fx) {
  forget_all(ctx);
  ctx.directory_watch.reset();
  drop_watcher(ctx, fx);
}

std::string id_set_text(const std::set<std::string>& ids) {
  std::string out = "{";
  for (const auto& id : ids) out += (out.size() > 1 ? ", " : "") + json::quoted(id);
  return out + "}";
}

std::set<std::string> keys_of(const auto& map) {
  std::set<std::string> out;
  for (const auto& [key, value] : map) out.insert(key);
  return out;
}

// Once the updates emitted before it are published: logs the membership changes of both maps since
// the reconcile started that no watch event or probe of its time explains.
void compare_reconcile(Fx& fx, ReconcileStart start, std::set<std::string> explained) {
  fx.add(S{S::Dispatch{SessionsAction{Op::Barrier, {}, {}, {}}, nullptr,
                       [start = std::move(start), explained = std::move(explained)](SessionsContext& ctx, Fx& fx,
                                                                                      const host::IntentOutcome&) {
                         auto channel = ctx.self.lock();
                         if (!channel) return;
                         auto now = channel->published();
                         const auto sessions = keys_of(now->sessions), unreadable = keys_of(now->unreadable);
                         std::set<std::string> changed;
                         for (const auto* set : {&start.sessions, &sessions, &start.unreadable, &unreadable}) {
                           for (const auto& id : *set) {
                             const bool moved = start.sessions.count(id) != sessions.count(id) ||
                                                start.unreadable.count(id) != unreadable.count(id);
                             if (moved && !explained.count(id)) changed.insert(id);
                           }
                         }
                         if (changed.empty()) return;
                         log(fx, 2, "sessions",
                             "The reconcile of " + ctx.dir + " found a change that no watch event gave, of " +
                                 id_set_text(changed) + ": sessions " + id_set_text(start.sessions) + " -> " +
                                 id_set_text(sessions) + ", unreadable " + id_set_text(start.unreadable) + " -> " +
                                 id_set_text(unreadable));
                       }}});
}

void start_listing(SessionsContext& ctx, Fx& fx, bool status_listing, std::unique_ptr<SavedRequest> rescan, bool all,
                   std::optional<ReconcileStart> reconcile = std::nullopt);
void probe(SessionsContext& ctx, Fx& fx, const std::string& id, std::optional<uint64_t> generation, bool force, bool rerun);

void release(SessionsContext& ctx, Fx& fx, uint64_t generation) {
  auto it = ctx.listings.find(generation);
  if (it == ctx.listings.end() || --it->second.pending > 0) return;
  Listing listing = std::move(it->second);
  ctx.listings.erase(it);
  if (listing.status_listing) {
    if (!listing.error || ctx.failure) {
      const int held = ctx.phase;
      ctx.phase = 6;
      if (!ctx.failure && held < 4) emit(fx, SessionsAction{Op::Status, {}, {}, kStatusWords[held]});
    } else {
      ctx.phase = 5;
      const auto delay = kRetryDelays[std::min<size_t>(ctx.retry_count, 4)];
      ++ctx.retry_count;
      fx.add(S{S::Timer{[](SessionsContext& ctx, Fx& fx) {
                          if (ctx.phase != 5 || ctx.failure) return;
                          start_listing(ctx, fx, true, nullptr, true);
                        },
                        delay}});
    }
  }
  if (listing.reconcile) {
    std::set<std::string> explained;
    if (auto r = ctx.reconciles.find(generation); r != ctx.reconciles.end()) {
      explained = std::move(r->second);
      ctx.reconciles.erase(r);
    }
    compare_reconcile(fx, std::move(*listing.reconcile), std::move(explained));
  }
  if (listing.rescan) {
    auto request = std::move(listing.rescan);
    const std::string dir = ctx.dir;
    const std::optional<std::string> error = listing.error;
    // A reply step runs after the updates emitted before it are published.
    if (error) {
      Value e = host::rpc_error(-32603, "io", "The listing of " + dir + " failed: " + *error);
      e.as_object()["data"].as_object()["path"] = dir;
      reply(fx, std::move(request), true, std::move(e));
    } else {
      reply(fx, std::move(request), false, Value(json::Object{}));
    }
  }
}

struct ListingResult {
  std::optional<std::string> fatal;
  std::optional<std::string> error;
  bool missing = false;
  std::vector<std::pair<std::string, std::optional<Fingerprint>>> sockets;
};

ListingResult list_directory(const std::string& dir) {
  ListingResult out;
  auto opened = open_session_dir(dir);
  if (auto* e = std::get_if<SessionDirError>(&opened)) {
    out.fatal = e->message;
    return out;
  }
  if (!std::get<std::optional<std::string>>(opened)) {
    out.missing = true;
    return out;
  }
  auto listed = list_session_socket_ids(dir);
  if (auto* e = std::get_if<std::string>(&listed)) {
    out.error = *e;
    return out;
  }
  for (auto& id : std::get<std::vector<std::string>>(listed)) out.sockets.emplace_back(id, fingerprint_of(socket_path_in_dir(dir, id)));
  return out;
}

void start_listing(SessionsContext& ctx, Fx& fx, bool status_listing, std::unique_ptr<SavedRequest> rescan, bool all,
                   std::optional<ReconcileStart> reconcile) {
  const uint64_t g = ctx.next_generation++;
  if (status_listing) ctx.phase = 4;
  Listing listing;
  listing.rescan = std::move(rescan);
  if (reconcile) ctx.reconciles[g] = keys_of(ctx.probes);
  listing.reconcile = std::move(reconcile);
  listing.status_listing = status_listing;
  ctx.listings.emplace(g, std::move(listing));
  const std::string dir = ctx.dir;
  blocking<ListingResult>(
      fx, [dir] { return list_directory(dir); },
      [g, all](SessionsContext& ctx, Fx& fx, std::optional<ListingResult> result, const std::string& panic) {
        if (!result) {
          result.emplace();
          result->error = "the listing panicked: " + panic;
        }
        if (ctx.failure) return release(ctx, fx, g);
        if (result->fatal) {
          fail(ctx, fx, *result->fatal);
          return release(ctx, fx, g);
        }
        if (result->error) {
          ctx.listings[g].error = result->error;
          if (!ctx.listing_failure_logged) {
            ctx.listing_failure_logged = true;
            log(fx, 2, "sessions", "The listing of " + ctx.dir + " failed: " + *result->error);
          }
          return release(ctx, fx, g);
        }
        const int status = result->missing ? 2 : 1;
        if (ctx.phase < 5) ctx.phase = status;
        if (ctx.phase == 6) emit(fx, SessionsAction{Op::Status, {}, {}, kStatusWords[status]});
        ctx.listing_failure_logged = false;
        std::set<std::string> found;
        for (auto& [id, fp] : result->sockets) {
          found.insert(id);
          std::optional<std::optional<Fingerprint>> known;
          if (auto r = ctx.records.find(id); r != ctx.records.end()) {
            known = r->second.fingerprint;
          } else if (auto f = ctx.fingerprints.find(id); f != ctx.fingerprints.end()) {
            known = f->second.first;
          }
          if (!all && known && *known == fp) continue;
          auto f = ctx.fingerprints.find(id);
          const bool force = !(f != ctx.fingerprints.end() && f->second.second && f->second.first == fp);
          probe(ctx, fx, id, g, force, true);
        }
        std::erase_if(ctx.fingerprints, [&](const auto& e) { return !found.count(e.first); });
        if (auto channel = ctx.self.lock()) {
          for (auto& [id, reason] : channel->published()->unreadable) {
            if (!found.count(id) && !ctx.records.count(id)) probe(ctx, fx, id, g, true, true);
          }
        }
        release(ctx, fx, g);
      });
}

struct ProbeResult {
  enum class Kind { Gone, Unreadable, Live } kind = Kind::Gone;
  std::optional<Fingerprint> fingerprint;
  std::string reason;
  std::optional<SessionInfo> info;
  std::optional<int32_t> supervisor;
  std::shared_ptr<Socket> socket;
};

ProbeResult unreadable_probe(std::string reason) {
  ProbeResult out;
  out.kind = ProbeResult::Kind::Unreadable;
  out.reason = std::move(reason);
  return out;
}

ProbeResult probe_socket(const std::string& dir, const std::string& id) {
  ProbeResult out;
  out.fingerprint = fingerprint_of(socket_path_in_dir(dir, id));
  auto connected = connect_session_socket(dir, id);
  if (std::holds_alternative<std::monostate>(connected)) return out;
  if (auto* e = std::get_if<SessionDirError>(&connected)) {
    out.kind = ProbeResult::Kind::Unreadable;
    out.reason = e->message;
    return out;
  }
  out.socket = std::get<std::shared_ptr<Socket>>(std::move(connected));
  out.supervisor = socket_peer_pid(out.socket->fd());
  auto info = query_session_info(out.socket->fd());
  if (auto* e = std::get_if<std::string>(&info)) {
    out.kind = ProbeResult::Kind::Unreadable;
    out.reason = *e;
    out.socket.reset();
    return out;
  }
  out.kind = ProbeResult::Kind::Live;
  out.info = std::get<SessionInfo>(std::move(info));
  return out;
}

// A sink that posts `event` to the channel for each report of its watch.
struct PostingSink : core::WatchSink {
  std::weak_ptr<SessionsChannel> weak;
  std::function<Event<SessionsKind>()> event;
  void notify() override { post(weak, event()); }
};

bool register_posting(SessionsContext& ctx, uint64_t watch, std::function<Event<SessionsKind>()> event) {
  auto sink = std::make_shared<PostingSink>();
  sink->weak = ctx.self;
  sink->event = std::move(event);
  if (!ctx.watcher->register_sink(watch, sink)) return false;
  sink->notify();
  return true;
}

Event<SessionsKind> connection_closed(uint64_t watch) {
  return [watch](SessionsContext& ctx, Fx& fx) {
    auto it = ctx.connection_watches.find(watch);
    if (ctx.failure || it == ctx.connection_watches.end()) return;
    const std::string id = it->second;
    forget(ctx, id);
    probe(ctx, fx, id, std::nullopt, true, true);
  };
}

Event<SessionsKind> process_ended(uint64_t watch) {
  return [watch](SessionsContext& ctx, Fx& fx) {
    auto it = ctx.process_watches.find(watch);
    if (ctx.failure || it == ctx.process_watches.end()) return;
    const std::string id = it->second;
    ctx.process_watches.erase(it);
    if (auto r = ctx.records.find(id); r != ctx.records.end()) r->second.process_watch.reset();
    touch_reconciles(ctx, id);
    emit(fx, SessionsAction{Op::AgentEnded, id, {}, {}});
  };
}

void set_not_watching(SessionsContext& ctx, Fx& fx, const std::string& id) {
  auto channel = ctx.self.lock();
  if (channel && channel->published()->sessions.count(id)) return;
  emit(fx, SessionsAction{Op::SetUnreadable, id, {}, "the channel does not watch the directory: " + ctx.failure.value_or("the channel closed")});
}

// A watch call's failure: a watcher that ended fails the channel, another error makes the id unreadable.
void watch_failed(SessionsContext& ctx, Fx& fx, const std::string& id, const core::IoError& error) {
  if (error.kind == core::IoKind::BrokenPipe) {
    fail(ctx, fx, "the watcher of " + ctx.dir + " stopped: " + error.text);
    return set_not_watching(ctx, fx, id);
  }
  emit(fx, SessionsAction{Op::SetUnreadable, id, {}, "the watch of the connection failed: " + error.text});
}

// A live session gets a record with two watches: its supervisor's connection and, when the Info
// names one, its agent process (a negative child_pid names a group, never one process).
void watch_live(SessionsContext& ctx, Fx& fx, const std::string& id, ProbeResult& result) {
  auto handed = hand_over_socket(std::move(result.socket));
  if (auto* e = std::get_if<core::IoError>(&handed)) return watch_failed(ctx, fx, id, *e);
  auto connection = ctx.watcher->watch_connection(std::get<int>(handed));
  if (auto* e = std::get_if<core::IoError>(&connection)) return watch_failed(ctx, fx, id, *e);
  const uint64_t connection_watch = std::get<uint64_t>(connection);
  std::optional<uint64_t> process_watch;
  if (result.info->child_pid && *result.info->child_pid >= 0) {
    auto process = ctx.watcher->watch_process(*result.info->child_pid);
    if (auto* e = std::get_if<core::IoError>(&process)) {
      unwatch(ctx, connection_watch);
      return watch_failed(ctx, fx, id, *e);
    }
    process_watch = std::get<uint64_t>(process);
  }
  Record record;
  record.fingerprint = result.fingerprint;
  record.supervisor = result.supervisor;
  record.created_at_ms = result.info->created_at_ms;
  record.connection_watch = connection_watch;
  record.process_watch = process_watch;
  ctx.records[id] = std::move(record);
  ctx.connection_watches[connection_watch] = id;
  if (process_watch) ctx.process_watches[*process_watch] = id;
  emit(fx, SessionsAction{Op::Set, id, result.info->json, {}});
  // Reports that came before the sinks are acted on now, after the record.
  register_posting(ctx, connection_watch, [connection_watch] { return connection_closed(connection_watch); });
  if (process_watch) register_posting(ctx, *process_watch, [w = *process_watch] { return process_ended(w); });
}

void start_probe_job(SessionsContext& ctx, Fx& fx, const std::string& id, ProbeWait wait, bool force);

void probe_result(SessionsContext& ctx, Fx& fx, const std::string& id, ProbeResult result) {
  auto wait_it = ctx.probes.find(id);
  ProbeWait wait = wait_it != ctx.probes.end() ? std::move(wait_it->second) : ProbeWait{};
  if (wait_it != ctx.probes.end()) ctx.probes.erase(wait_it);
  const bool has_record = ctx.records.count(id) > 0;
  // A socket that seemed gone or unreadable while a rerun was asked is looked at once more before
  // anything is published: the rerun's cause (a new file, a closed connection) came later.
  if (result.kind != ProbeResult::Kind::Live && !ctx.failure && !wait.is_rerun && wait.rerun) {
    if (!has_record) ctx.fingerprints[id] = {result.fingerprint, result.kind == ProbeResult::Kind::Gone};
    std::vector<uint64_t> generations = std::move(wait.generations);
    generations.insert(generations.end(), wait.rerun_generations.begin(), wait.rerun_generations.end());
    if (auto error = session_id_error(id)) {
      log(fx, 3, "sessions", "The probe of `" + id + "` has no session id: " + *error);
      for (uint64_t g : generations) release(ctx, fx, g);
      return;
    }
    return start_probe_job(ctx, fx, id, ProbeWait{std::move(generations), false, {}, false, true}, wait.rerun_force);
  }
  if (!ctx.failure) {
    if (result.kind == ProbeResult::Kind::Gone) {
      if (!has_record) {
        ctx.fingerprints[id] = {result.fingerprint, true};
        ctx.probe_counts.erase(id);
        emit(fx, SessionsAction{Op::Clear, id, {}, {}});
      }
    } else if (result.kind == ProbeResult::Kind::Unreadable) {
      if (!has_record) {
        ctx.fingerprints[id] = {result.fingerprint, false};
        emit(fx, SessionsAction{Op::SetUnreadable, id, {}, result.reason});
        // An unreadable socket is probed again after 1 s, 2 s, 5 s, 10 s, then every 30 s.
        const uint64_t sequence = ++ctx.probe_sequence;
        const size_t count = ctx.probe_counts.count(id) ? ctx.probe_counts[id].first : 0;
        ctx.probe_counts[id] = {count + 1, sequence};
        fx.add(S{S::Timer{[id, sequence](SessionsContext& ctx, Fx& fx) {
                            auto it = ctx.probe_counts.find(id);
                            if (it == ctx.probe_counts.end() || it->second.second != sequence || ctx.failure ||
                                ctx.records.count(id)) {
                              return;
                            }
                            probe(ctx, fx, id, std::nullopt, true, false);
                          },
                          kRetryDelays[std::min<size_t>(count, 4)]}});
      }
    } else {
      auto r = ctx.records.find(id);
      if (r != ctx.records.end() && r->second.created_at_ms == result.info->created_at_ms &&
          r->second.supervisor == result.supervisor) {
        r->second.fingerprint = result.fingerprint;
      } else {
        forget(ctx, id);
        ctx.fingerprints.erase(id);
        ctx.probe_counts.erase(id);
        if (!ctx.directory_watch || !ctx.watcher) {
          set_not_watching(ctx, fx, id);
        } else {
          watch_live(ctx, fx, id, result);
        }
      }
    }
  }
  for (uint64_t g : wait.generations) release(ctx, fx, g);
  if (wait.rerun) {
    if (ctx.failure || session_id_error(id)) {
      for (uint64_t g : wait.rerun_generations) release(ctx, fx, g);
    } else {
      start_probe_job(ctx, fx, id, ProbeWait{std::move(wait.rerun_generations), false, {}, false, false}, wait.rerun_force);
    }
  }
}

void start_probe_job(SessionsContext& ctx, Fx& fx, const std::string& id, ProbeWait wait, bool force) {
  ctx.probes[id] = std::move(wait);
  if (force) emit(fx, SessionsAction{Op::MarkProbing, id, {}, {}});
  const std::string dir = ctx.dir;
  blocking<ProbeResult>(fx, [dir, id] { return probe_socket(dir, id); },
                        [id](SessionsContext& ctx, Fx& fx, std::optional<ProbeResult> r, const std::string& panic) {
                          if (!r) r = unreadable_probe("the probe panicked: " + panic);
                          probe_result(ctx, fx, id, std::move(*r));
                        });
}

void probe(SessionsContext& ctx, Fx& fx, const std::string& id, std::optional<uint64_t> generation, bool force, bool rerun) {
  if (ctx.failure) return;
  if (generation) ++ctx.listings[*generation].pending;
  if (!generation || !ctx.reconciles.count(*generation)) touch_reconciles(ctx, id);
  if (auto it = ctx.probes.find(id); it != ctx.probes.end()) {
    if (rerun) {
      it->second.rerun = true;
      it->second.rerun_force = it->second.rerun_force || force;
      if (generation) it->second.rerun_generations.push_back(*generation);
    } else if (generation) {
      it->second.generations.push_back(*generation);
    }
    return;
  }
  ProbeWait wait;
  if (generation) wait.generations.push_back(*generation);
  start_probe_job(ctx, fx, id, std::move(wait), force);
}

void reconcile_timer(Fx& fx) {
  fx.add(S{S::Timer{[](SessionsContext& ctx, Fx& fx) {
                      if (ctx.failure) return;
                      auto channel = ctx.self.lock();
                      if (!channel) return;
                      auto now = channel->published();
                      start_listing(ctx, fx, ctx.phase == 5, nullptr, true,
                                    ReconcileStart{keys_of(now->sessions), keys_of(now->unreadable)});
                      reconcile_timer(fx);
                    },
                    kReconcilePeriod}});
}

Event<SessionsKind> start_event(std::weak_ptr<SessionsChannel> weak) {
  return [weak](SessionsContext& ctx, Fx& fx) {
    ctx.self = weak;
    fx.add(S{S::Timer{[](SessionsContext& ctx, Fx&) {
                        auto host = ctx.host.lock();
                        auto channel = ctx.self.lock();
                        if (host && channel) host::host_close_if_unsubscribed(*host, *channel);
                      },
                      kSubscribeTimeout}});
    if (ctx.failure) return fail(ctx, fx, *ctx.failure);
    auto started = core::Watcher::start();
    if (auto* e = std::get_if<core::IoError>(&started)) return fail(ctx, fx, "the watcher of " + ctx.dir + " does not start: " + e->text);
    ctx.watcher = std::get<std::unique_ptr<core::Watcher>>(std::move(started));
    auto watched = ctx.watcher->watch_directory(ctx.dir, false);
    if (auto* e = std::get_if<core::IoError>(&watched)) return fail(ctx, fx, "the watch of " + ctx.dir + " failed: " + e->text);
    ctx.directory_watch = std::get<uint64_t>(watched);
    register_posting(ctx, *ctx.directory_watch, [] {
      return [](SessionsContext& ctx, Fx& fx) {
        if (ctx.failure) return;
        start_listing(ctx, fx, ctx.phase == 5, nullptr, ctx.phase == 5);
      };
    });
    start_listing(ctx, fx, true, nullptr, true);
    reconcile_timer(fx);
  };
}

struct StopParams {
  std::string id;
  std::chrono::milliseconds grace{7000};
};

void handle_stop(SessionsContext& ctx, Fx& fx, ChannelRequest& r) {
  StopParams p;
  try {
    json::read_record(r.params, "struct StopParams",
                      {{"id", true, [&](const Value& v) { p.id = std::string(json::read_string_member(v)); }},
                       {"graceMs", false, [&](const Value& v) {
                          if (!v.is_null()) p.grace = std::chrono::milliseconds(std::min<uint64_t>(json::read_u64_member(v), 60000));
                        }}});
    if (auto e = session_id_error(p.id)) throw json::Fault(*e);
  } catch (const json::Fault& fault) {
    return reply(fx, std::move(r.reply), true, host::rpc_error_bad_params("x-brume-ide/sessionStop: " + fault.text()));
  }
  auto request = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(r.reply));
  const std::string dir = ctx.dir;
  using Outcome = std::variant<StopResult, SessionDirError>;
  blocking<Outcome>(
      fx, [dir, p] { return stop_session(dir, p.id, p.grace); },
      [request, id = p.id](SessionsContext& ctx, Fx& fx, std::optional<Outcome> outcome, const std::string& panic) {
        if (!outcome) return reply(fx, std::move(*request), true, host::rpc_error_host_panicked(panic));
        if (auto* e = std::get_if<SessionDirError>(&*outcome)) {
          return reply(fx, std::move(*request), true,
                       host::rpc_error(e->params_fault ? -32602 : -32603, e->params_fault ? "badParams" : "io",
                                       e->message + " (" + e->code + ")"));
        }
        const auto& result = std::get<StopResult>(*outcome);
        Value answer = json::object({{"id", id},
                                     {"result", stop_outcome_word(result.outcome)},
                                     {"surviving_child_pid", result.surviving_child ? Value(static_cast<int64_t>(*result.surviving_child)) : Value()}});
        auto channel = ctx.self.lock();
        if (!channel || !channel->published()->sessions.count(id)) return reply(fx, std::move(*request), false, std::move(answer));
        const uint64_t ticket = ++ctx.stop_ticket;
        ctx.pending_stops[id].push_back(PendingStop{ticket, std::move(*request), std::move(answer)});
        fx.add(S{S::Timer{[id, ticket](SessionsContext& ctx, Fx& fx) {
                            auto it = ctx.pending_stops.find(id);
                            if (it == ctx.pending_stops.end()) return;
                            auto& list = it->second;
                            for (auto s = list.begin(); s != list.end(); ++s) {
                              if (s->ticket != ticket) continue;
                              reply(fx, std::move(s->reply), false, std::move(s->answer));
                              list.erase(s);
                              break;
                            }
                            if (list.empty()) ctx.pending_stops.erase(it);
                          },
                          kStopReplyWait}});
      });
}

Event<SessionsKind> SessionsKind::on_dispatch(std::unique_ptr<host::ReplySlot> slot) {
  return [slot = std::move(slot)](Context&, Fx&) mutable {
    if (slot && !slot->fired()) slot->fire(host::IntentOutcome{true, "unknownAction", {}});
  };
}

Event<SessionsKind> SessionsKind::on_request(ChannelRequest request) {
  return [request = std::move(request)](Context& ctx, Fx& fx) mutable {
    if (request.method == "x-brume-ide/sessionStop") return handle_stop(ctx, fx, request);
    if (request.method != "x-brume-ide/sessionsRescan") {
      return reply(fx, std::move(request.reply), true, host::rpc_error_unknown_method(request.method));
    }
    if (ctx.failure) return reply(fx, std::move(request.reply), false, Value(json::Object{}));
    start_listing(ctx, fx, ctx.phase == 5, std::move(request.reply), true);
  };
}

Event<SessionsKind> SessionsKind::on_subscribed(uint64_t) {
  return [](Context& ctx, Fx& fx) {
    ctx.had_subscriber = true;
    if (ctx.failure && !ctx.failure_logged) {
      ctx.failure_logged = true;
      log(fx, 3, "sessions", *ctx.failure);
    }
  };
}

}  // namespace

RootCommandOutcome sessions_open(RootCommandContext& context) {
  std::optional<std::string> asked;
  try {
    json::read_record(context.params, "struct SessionsOpenParams",
                      {{"sessionDir", false, [&](const Value& v) { asked = std::string(json::read_string_member(v)); }}});
  } catch (const json::Fault& fault) {
    return RootCommandOutcome::error(host::rpc_error_bad_params(fault.text()));
  }
  if (!asked) asked = session_dir_variable();
  SessionsContext ctx;
  SessionsState state;
  auto resolved = resolve_session_dir(asked);
  if (auto* e = std::get_if<SessionDirError>(&resolved)) {
    ctx.failure = e->message;
    state.dir = asked.value_or("");
    state.status = "failed";
  } else {
    state.dir = std::get<std::string>(resolved);
  }
  ctx.dir = state.dir;
  ctx.host = context.host;
  auto& host = *context.host;
  {
    std::lock_guard lock(host.state_mutex);
    if (!host.state.connections.count(context.connection_id)) {
      return RootCommandOutcome::error(host::rpc_error(-32008, "closed", "the connection is closed"));
    }
  }
  const std::string uri = peers::next_channel_uri(host, "sessions");
  auto snapshot = std::get<Value>(SessionsKind::serialize_state(state));
  auto channel = SessionsChannel::open(context.host, context.connection, uri, std::move(ctx), std::move(state), false);
  context.opened.push_back(channel);
  auto answer = peers::subscribe_opener(host, context.connection, uri, std::move(snapshot));
  if (!answer) return RootCommandOutcome::error(host::rpc_error(-32008, "closed", "the connection is closed"));
  channel->queue_event(start_event(channel));
  return RootCommandOutcome::result(std::move(*answer));
}

}  // namespace brume::sessions
