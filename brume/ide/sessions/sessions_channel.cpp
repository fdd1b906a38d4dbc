#include "brume/ide/sessions/sessions_channel.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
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

struct Fingerprint {
  uint64_t device = 0, inode = 0;
  bool directory = false;
  bool operator==(const Fingerprint&) const = default;
};

std::optional<Fingerprint> fingerprint_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Fingerprint{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
}

// ---- state and its changes

struct SessionsState {
  std::string dir;
  std::string status = "scanning";
  std::map<std::string, Value> sessions;
  std::map<std::string, std::string> unreadable;
};

enum class Op { Set, SetUnreadable, Clear, AgentEnded, MarkProbing, Status,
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
  uint64_t token = 0;
  std::unique_ptr<SocketEndWatch> end_watch;
  std::optional<uint64_t> process_watch;
};

struct ProbeWait {
  std::vector<uint64_t> generations;
  bool rerun = false;
  std::vector<uint64_t> rerun_generations;
  bool rerun_force = false;
};

struct Listing {
  std::unique_ptr<SavedRequest> rescan;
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
  std::shared_ptr<core::Watcher> watcher;
  std::optional<uint64_t> directory_watch;
  std::map<std::string, Record> records;
  std::map<std::string, std::pair<std::optional<Fingerprint>, bool>> fingerprints;  // (fingerprint, gone)
  std::map<std::string, ProbeWait> probes;
  std::map<uint64_t, Listing> listings;
  uint64_t next_generation = 0;
  std::map<uint64_t, std::string> process_watches;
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
  static void close_hook(Context& ctx, Effects<SessionsKind>&) { ctx.records.clear(); }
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

void forget(SessionsContext& ctx, const std::string& id) {
  auto it = ctx.records.find(id);
  if (it == ctx.records.end()) return;
  if (it->second.process_watch) {
    ctx.process_watches.erase(*it->second.process_watch);
    if (ctx.watcher) ctx.watcher->unwatch_sink(*it->second.process_watch);
  }
  ctx.records.erase(it);  // the end watch stops with it
}

void fail(SessionsContext& ctx, Fx& fx, const std::string& text) {
  if (!ctx.failure) ctx.failure = text;
  emit(fx, SessionsAction{Op::Status, {}, {}, "failed"});
  if (ctx.had_subscriber && !ctx.failure_logged) {
    ctx.failure_logged = true;
    log(fx, 3, "sessions", *ctx.failure);
  }
  std::vector<std::string> ids;
  for (auto& [id, r] : ctx.records) ids.push_back(id);
  for (auto& id : ids) forget(ctx, id);
  ctx.directory_watch.reset();
  if (auto watcher = std::move(ctx.watcher)) {
    blocking<bool>(fx, [watcher]() mutable { watcher.reset(); return true; }, [](SessionsContext&, Fx&, std::optional<bool>, const std::string&) {});
  }
}

void start_listing(SessionsContext& ctx, Fx& fx, bool status_listing, std::unique_ptr<SavedRequest> rescan, bool all);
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
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) {
    out.error = core::io_error_from_errno(errno).text;
    return out;
  }
  std::vector<std::string> ids;
  while (dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (!session_id_error(stem)) ids.push_back(stem);
  }
  ::closedir(handle);
  std::sort(ids.begin(), ids.end());
  for (auto& id : ids) out.sockets.emplace_back(id, fingerprint_of(socket_path_in_dir(dir, id)));
  return out;
}

void start_listing(SessionsContext& ctx, Fx& fx, bool status_listing, std::unique_ptr<SavedRequest> rescan, bool all) {
  const uint64_t g = ctx.next_generation++;
  if (status_listing) ctx.phase = 4;
  Listing listing;
  listing.rescan = std::move(rescan);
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

void watch_live(SessionsContext& ctx, Fx& fx, const std::string& id, ProbeResult& result) {
  const uint64_t token = ++ctx.next_token;
  auto weak = ctx.self;
  auto end = SocketEndWatch::start(result.socket, [weak, id, token] {
    post(weak, [id, token](SessionsContext& ctx, Fx& fx) {
      if (ctx.failure) return;
      auto it = ctx.records.find(id);
      if (it == ctx.records.end() || it->second.token != token) return;
      forget(ctx, id);
      probe(ctx, fx, id, std::nullopt, true, true);
    });
  });
  if (auto* error = std::get_if<std::string>(&end)) {
    return emit(fx, SessionsAction{Op::SetUnreadable, id, {}, "the watch of the connection failed: " + *error});
  }
  Record record;
  record.fingerprint = result.fingerprint;
  record.supervisor = result.supervisor;
  record.created_at_ms = result.info->created_at_ms;
  record.token = token;
  record.end_watch = std::get<std::unique_ptr<SocketEndWatch>>(std::move(end));
  // Only a positive pid names one process; 0 and below name groups or everything.
  if (result.info->child_pid && *result.info->child_pid > 0 && ctx.watcher) {
    auto watched = ctx.watcher->watch_process(*result.info->child_pid);
    if (auto* watch = std::get_if<uint64_t>(&watched)) {
      const uint64_t watch_id = *watch;
      struct Sink : core::WatchSink {
        std::weak_ptr<SessionsChannel> weak;
        uint64_t watch_id;
        void notify() override {
          post(weak, [w = watch_id](SessionsContext& ctx, Fx& fx) {
            auto it = ctx.process_watches.find(w);
            if (ctx.failure || it == ctx.process_watches.end()) return;
            const std::string id = it->second;
            ctx.process_watches.erase(it);
            if (auto r = ctx.records.find(id); r != ctx.records.end()) r->second.process_watch.reset();
            emit(fx, SessionsAction{Op::AgentEnded, id, {}, {}});
          });
        }
      };
      auto sink = std::make_shared<Sink>();
      sink->weak = ctx.self;
      sink->watch_id = watch_id;
      record.process_watch = watch_id;
      ctx.process_watches[watch_id] = id;
      if (ctx.watcher->register_sink(watch_id, sink)) sink->notify();
    } else if (std::get<core::IoError>(watched).kind == core::IoKind::BrokenPipe) {
      fail(ctx, fx, "the watcher of " + ctx.dir + " stopped: " + std::get<core::IoError>(watched).text);
      return;
    }
  }
  ctx.records[id] = std::move(record);
  emit(fx, SessionsAction{Op::Set, id, result.info->json, {}});
}

void probe_result(SessionsContext& ctx, Fx& fx, const std::string& id, ProbeResult result) {
  auto wait_it = ctx.probes.find(id);
  ProbeWait wait = wait_it != ctx.probes.end() ? std::move(wait_it->second) : ProbeWait{};
  if (wait_it != ctx.probes.end()) ctx.probes.erase(wait_it);
  const bool has_record = ctx.records.count(id) > 0;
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
        if (!ctx.watcher) {
          emit(fx, SessionsAction{Op::SetUnreadable, id, {}, "the channel does not watch the directory: " + ctx.failure.value_or("the channel closed")});
        } else {
          watch_live(ctx, fx, id, result);
        }
      }
    }
  }
  for (uint64_t g : wait.generations) release(ctx, fx, g);
  if (wait.rerun) {
    if (ctx.failure) {
      for (uint64_t g : wait.rerun_generations) release(ctx, fx, g);
    } else {
      ctx.probes[id] = ProbeWait{wait.rerun_generations, false, {}, false};
      if (wait.rerun_force) emit(fx, SessionsAction{Op::MarkProbing, id, {}, {}});
      const std::string dir = ctx.dir;
      blocking<ProbeResult>(fx, [dir, id] { return probe_socket(dir, id); },
                            [id](SessionsContext& ctx, Fx& fx, std::optional<ProbeResult> r, const std::string& panic) {
                              if (!r) r = unreadable_probe("the probe panicked: " + panic);
                              probe_result(ctx, fx, id, std::move(*r));
                            });
    }
  }
}

void probe(SessionsContext& ctx, Fx& fx, const std::string& id, std::optional<uint64_t> generation, bool force, bool rerun) {
  if (ctx.failure) return;
  if (generation) ++ctx.listings[*generation].pending;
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
  ctx.probes[id] = std::move(wait);
  if (force) emit(fx, SessionsAction{Op::MarkProbing, id, {}, {}});
  const std::string dir = ctx.dir;
  blocking<ProbeResult>(fx, [dir, id] { return probe_socket(dir, id); },
                        [id](SessionsContext& ctx, Fx& fx, std::optional<ProbeResult> r, const std::string& panic) {
                          if (!r) r = unreadable_probe("the probe panicked: " + panic);
                          probe_result(ctx, fx, id, std::move(*r));
                        });
}

void reconcile_timer(Fx& fx) {
  fx.add(S{S::Timer{[](SessionsContext& ctx, Fx& fx) {
                      if (ctx.failure) return;
                      start_listing(ctx, fx, ctx.phase == 5, nullptr, true);
                      reconcile_timer(fx);
                    },
                    kReconcilePeriod}});
}

Event<SessionsKind> start_event(std::weak_ptr<SessionsChannel> weak) {
  return [weak](SessionsContext& ctx, Fx& fx) {
    ctx.self = weak;
    if (ctx.failure) return fail(ctx, fx, *ctx.failure);
    auto started = core::Watcher::start();
    if (auto* e = std::get_if<core::IoError>(&started)) return fail(ctx, fx, "the watcher of " + ctx.dir + " does not start: " + e->text);
    ctx.watcher = std::get<std::unique_ptr<core::Watcher>>(std::move(started));
    auto watched = ctx.watcher->watch_directory(ctx.dir, false);
    if (auto* e = std::get_if<core::IoError>(&watched)) return fail(ctx, fx, "the watch of " + ctx.dir + " failed: " + e->text);
    ctx.directory_watch = std::get<uint64_t>(watched);
    struct Sink : core::WatchSink {
      std::weak_ptr<SessionsChannel> weak;
      void notify() override {
        post(weak, [](SessionsContext& ctx, Fx& fx) {
          if (ctx.failure) return;
          start_listing(ctx, fx, ctx.phase == 5, nullptr, ctx.phase == 5);
        });
      }
    };
    auto sink = std::make_shared<Sink>();
    sink->weak = weak;
    ctx.watcher->register_sink(*ctx.directory_watch, sink);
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

std::variant<std::unique_ptr<SocketEndWatch>, std::string> SocketEndWatch::start(std::shared_ptr<Socket> socket,
                                                                                std::function<void()> ended) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto error = host::start_thread("brume-watch-end", [socket, stop, ended = std::move(ended)] {
        char scratch[4096];
        for (;;) {
          if (stop->load()) return;
          struct pollfd p {socket->fd(), POLLIN, 0};
          const int n = ::poll(&p, 1, 250);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          if (n == 0) continue;
          const ssize_t got = ::recv(socket->fd(), scratch, sizeof scratch, MSG_DONTWAIT);
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
          if (got <= 0) break;
        }
        if (!stop->load()) ended();
      })) {
    return *error;
  }
  return std::unique_ptr<SocketEndWatch>(new SocketEndWatch(stop));
}

RootCommandOutcome sessions_open(RootCommandContext& context) {
  std::optional<std::string> asked;
  try {
    json::read_record(context.params, "struct SessionsOpenParams",
                      {{"sessionDir", false, [&](const Value& v) { asked = std::string(json::read_string_member(v)); }}});
  } catch (const json::Fault& fault) {
    return RootCommandOutcome::error(host::rpc_error_bad_params(fault.text()));
  }
  if (!asked) {
    const char* env = std::getenv("BRUME_SESSION_DIR");
    if (env && *env) asked = std::string(env);
  }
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
