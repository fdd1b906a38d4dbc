#include "brume/ide/catalog/catalog_channel.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "brume/ide/catalog/bundle.h"
#include "brume/ide/core/io_error.h"
#include "brume/ide/core/watcher.h"
#include "brume/ide/catalog/error.h"
#include "brume/ide/catalog/exchange.h"
#include "brume/ide/catalog/master_key.h"
#include "brume/ide/catalog/policy.h"
#include "brume/ide/host/channel_host.h"
#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_channel.h"

namespace brume::catalog {

using host::ChannelRequest;
using host::Effects;
using host::Event;
using host::SavedRequest;
using host::Step;
using json::Value;

namespace {

// ---- the reduced state

enum class CachePhase { Idle, Loading, LoadingWithRefresh };

struct LastGood {
  std::shared_ptr<const RegistryDocument> registry;
  RegistrySelection selection;
  std::optional<std::string> organization_name;
  bool operator==(const LastGood&) const = default;
};

struct CatalogState {
  std::optional<uint64_t> runtime;
  std::optional<std::pair<uint64_t, RefreshTrigger>> in_flight;
  uint64_t flight_counter = 0, refresh_count = 0;
  std::optional<std::pair<RefreshTrigger, RefreshResult>> last;
  bool first_cycle = true;
  CachePhase cache_phase = CachePhase::Idle;
  bool fetched = false;
  uint64_t source_token = 0;
  std::optional<std::pair<RegistrySelection, bool>> effective;  // (kept selection, blocked)
  std::optional<RegistrySelection> current;
  RegistryStatus shown_status = RegistryStatus::InProgress;
  std::shared_ptr<const RegistryDocument> shown;
  std::optional<LastGood> last_good;
  std::set<std::string> unsaved;
  PolicyInputs policy;
  LocalReadingState local;
  OverlayState overlay;
  std::optional<std::vector<Install>> installed;
  bool operator==(const CatalogState&) const = default;
};

// ---- internal actions

struct StartRuntimeIn { uint64_t connection; };
struct RuntimeLeftIn { uint64_t connection; };
struct UpdatePolicyIn { PolicyInputs part; bool configuration = false, governance = false, toggles = false; };
struct ReportInstalledIn { std::vector<Install> agents; };
struct AcpJsonReadIn { AcpReading reading; };
struct OverlayReadIn { OverlayReading reading; };
struct CacheLoadedIn { uint64_t token; std::shared_ptr<const RegistryDocument> registry; };
struct CacheClearedIn { uint64_t token; };
struct RefreshIn { bool token_checked; uint64_t token; RefreshTrigger trigger; };
struct RegistryFetchedIn { uint64_t flight; FetchOutcome outcome; };
struct CacheWrittenIn { std::string key; uint64_t flight; bool ok; };
// A change of one published section (what a reduction publishes).
struct SectionChange { size_t section; Value section_value; Value change; };

using CatalogAction = std::variant<StartRuntimeIn, RuntimeLeftIn, UpdatePolicyIn, ReportInstalledIn, AcpJsonReadIn,
                                   OverlayReadIn, CacheLoadedIn, CacheClearedIn, RefreshIn, RegistryFetchedIn,
                                   CacheWrittenIn, SectionChange>;

// ---- effects

struct CommitState { std::shared_ptr<const CatalogState> state; };
struct StartSource { uint64_t token; RefreshTrigger trigger; RegistrySelection selection; };
struct FetchRegistry { uint64_t flight; RefreshTrigger trigger; bool fallback; RegistrySelection selection; };
struct WriteCache { uint64_t flight; std::shared_ptr<const RegistryDocument> registry; RegistrySource source; std::string key; };
struct FinishRefresh { uint64_t flight; RefreshResult outcome; };
using CatalogEffect = std::variant<CommitState, StartSource, FetchRegistry, WriteCache, FinishRefresh>;

// ---- process-wide data

struct CatalogShared {
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(3600);
  std::chrono::nanoseconds download_limit = std::chrono::seconds(600);
  std::variant<pgp::PublicKey, std::string> master;
  std::mutex memo_mutex;
  std::map<std::string, LastGood> memo;  // by installed file
};

std::chrono::nanoseconds download_limit_setting() {
  // A shorter limit for tests; the default otherwise.
  const char* text = std::getenv("BRUME_IDE_DOWNLOAD_LIMIT_MS");
  if (text && *text) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(600);
}

CatalogShared& shared_data() {
  static CatalogShared* data = [] {
    auto* d = new CatalogShared;
    d->download_limit = download_limit_setting();
    try {
      d->master = read_master_key(embedded_master_key_text());
    } catch (const std::exception& e) {
      d->master = std::string("the master key does not read: ") + e.what();
    }
    return d;
  }();
  return *data;
}

struct CatalogKind;
using CatalogChannel = host::ChannelHost<CatalogKind>;

struct PendingRefresh {
  std::unique_ptr<SavedRequest> reply;
  RefreshRequest request;
};

enum class WatchKind { AcpJson, Overlay, LocalRegistry };

struct WatchSlot {
  enum class Phase { Idle, Starting, Watching, Failed, None } phase = Phase::Idle;
  uint64_t id = 0;
  std::optional<uint64_t> registration;
  std::optional<std::string> path;         // local registry slot: the followed file
  std::optional<std::string> fingerprint;  // local registry slot: SHA-256 of its content
};

struct CatalogContext {
  std::shared_ptr<const CatalogState> state;
  std::array<WatchSlot, 3> slots{WatchSlot{}, WatchSlot{}, WatchSlot{WatchSlot::Phase::None}};
  uint64_t watch_counter = 0;
  Paths paths;
  bool watch = false;
  std::optional<uint64_t> download_pending;
  std::vector<std::pair<std::unique_ptr<SavedRequest>, uint64_t>> parked;
  std::vector<PendingRefresh> pending;
  std::weak_ptr<CatalogChannel> self;
};

using View = CatalogView;

struct CatalogKind {
  using Action = CatalogAction;
  using State = View;
  using Context = CatalogContext;
  using Effect = CatalogEffect;
  static host::Verdict<CatalogKind> reduce(Context& ctx, const State& view, const Action& a);
  static void apply(State& view, const Action& a) {
    if (const auto* c = std::get_if<SectionChange>(&a)) view[c->section] = c->section_value;
  }
  static std::variant<Value, std::string> serialize_action(const Action& a) {
    if (const auto* c = std::get_if<SectionChange>(&a)) return c->change;
    return std::string("an internal action is not published");
  }
  static std::variant<Value, std::string> serialize_state(const State& view) { return snapshot_value(view); }
  static void run_effect(const Effect& e, Context& ctx, Effects<CatalogKind>& fx);
  static void close_hook(Context& ctx, Effects<CatalogKind>& fx);
  static Event<CatalogKind> on_dispatch(std::unique_ptr<host::ReplySlot> slot);
  static Event<CatalogKind> on_request(ChannelRequest request);
  static Event<CatalogKind> on_subscribed(uint64_t) {
    return [](Context&, Effects<CatalogKind>&) {};
  }
  static Event<CatalogKind> on_unsubscribed(uint64_t id);
};

using Fx = Effects<CatalogKind>;
using S = Step<CatalogKind>;

// ---- the view

RegistryOrigin origin_of(SelectionOrigin o) {
  switch (o) {
    case SelectionOrigin::PolicyOpen: return RegistryOrigin::Default;
    case SelectionOrigin::Url: return RegistryOrigin::CustomUrl;
    case SelectionOrigin::Path: return RegistryOrigin::LocalFile;
    case SelectionOrigin::Nightly: return RegistryOrigin::Nightly;
    case SelectionOrigin::PolicyGoverned: return RegistryOrigin::Organization;
  }
  return RegistryOrigin::Default;
}

PolicyDecision decide(const CatalogState& s) {
  return evaluate_policy(s.policy, s.current, ShownRegistry{s.shown_status, s.shown});
}

RegistrySection registry_section(const CatalogState& s, const PolicyDecision& d) {
  RegistrySection r;
  const bool mirror_ok = s.last_good && (!d.kept.regional_mirror || d.kept.source == s.last_good->selection.source);
  if (d.workspace_required) {
    r.status = RegistryStatus::Unavailable, r.origin = RegistryOrigin::Organization;
  } else if (mirror_ok) {
    r.status = RegistryStatus::Ready;
    r.catalog = s.last_good->registry.get();
    r.origin = origin_of(s.last_good->selection.origin);
    const bool same = !d.pending && d.kept.identity == s.last_good->selection.identity &&
                      s.last_good->selection.origin == SelectionOrigin::PolicyGoverned;
    r.organization_name = same ? d.organization_name : s.last_good->organization_name;
  } else {
    r.status = d.view.status;
    r.catalog = d.view.document.get();
    r.origin = origin_of(d.kept.origin);
    if (d.kept.origin == SelectionOrigin::PolicyGoverned) r.organization_name = d.organization_name;
  }
  r.policy_pending = r.origin == RegistryOrigin::Organization && r.status != RegistryStatus::Ready;
  return r;
}

View view_of(const CatalogState& s) {
  const PolicyDecision d = decide(s);
  View v;
  v[0] = json::object({{"started", Value(s.runtime.has_value())}});
  v[1] = policy_section_value(s.policy);
  const RegistrySection reg = registry_section(s, d);
  v[2] = registry_section_value(reg);
  v[3] = refresh_section_value(RefreshSection{s.refresh_count,
                                              s.in_flight ? std::optional(s.in_flight->second) : std::nullopt, s.last});
  v[4] = local_section_value(s.local);
  v[5] = overlay_section_value(s.overlay);
  v[6] = presence_value(s.local, s.installed);
  static const std::vector<std::string> kNone;
  EntryInputs in;
  in.local = &s.local;
  in.overlay = &s.overlay;
  in.shown_registry = reg.status == RegistryStatus::Ready ? reg.catalog : nullptr;
  in.disabled_ids = s.policy.overlay_disabled_ids ? &*s.policy.overlay_disabled_ids : &kNone;
  in.installed = &s.installed;
  in.custom_agents = custom_agents_verdict(s.policy);
  v[7] = entries_value(in);
  return v;
}

// ---- the reduction

bool last_good_counts(const CatalogState& s) {
  if (!s.last_good || !s.current) return false;
  if (!(s.last_good->selection.identity == s.current->identity)) return false;
  return !s.current->regional_mirror || s.last_good->selection.source == s.current->source;
}

struct Reduction {
  CatalogState s;
  std::vector<CatalogEffect> effects;

  bool kept_is_current() const {
    const PolicyDecision d = decide(s);
    return s.current && d.kept == *s.current;
  }
  void show(RegistryStatus status, std::shared_ptr<const RegistryDocument> doc) {
    if (!kept_is_current()) return;
    const PolicyDecision d = decide(s);
    s.shown_status = status;
    s.shown = doc;
    if (status == RegistryStatus::Ready && doc) {
      s.last_good = LastGood{doc, *s.current,
                             s.current->origin == SelectionOrigin::PolicyGoverned ? d.organization_name : std::nullopt};
    }
  }
  void finish_refresh(const RefreshResult& outcome) {
    if (!s.in_flight) return;
    const auto [flight, trigger] = *s.in_flight;
    s.in_flight.reset();
    if (s.cache_phase == CachePhase::LoadingWithRefresh) s.cache_phase = CachePhase::Loading;
    if (outcome.kind != RefreshResult::Kind::Cancelled) ++s.refresh_count;
    s.last = std::pair(trigger, outcome);
    effects.push_back(FinishRefresh{flight, outcome});
  }
  void fetch_for_flight() {
    const bool fallback = s.current->open_to_user && !last_good_counts(s);
    effects.push_back(FetchRegistry{s.in_flight->first, s.in_flight->second, fallback, *s.current});
  }

  // The reply value, or an error text.
  std::variant<Value, std::string> step(const CatalogAction& action);
  void tail();
};

Value flight_reply(uint64_t n) { return json::object({{"flight", Value(n)}}); }
Value cancelled_reply() { return refresh_result_value(RefreshResult{RefreshResult::Kind::Cancelled}); }

std::variant<Value, std::string> Reduction::step(const CatalogAction& action) {
  Value reply = Value(json::Object{});
  if (const auto* a = std::get_if<StartRuntimeIn>(&action)) {
    if (s.runtime && *s.runtime != a->connection) return std::string("runtimeStarted");
    s.runtime = a->connection;
  } else if (const auto* a = std::get_if<RuntimeLeftIn>(&action)) {
    if (s.runtime == a->connection) s.runtime.reset();
  } else if (const auto* a = std::get_if<UpdatePolicyIn>(&action)) {
    if (a->configuration) s.policy.configuration = a->part.configuration;
    if (a->governance) s.policy.governance = a->part.governance;
    if (a->toggles) s.policy.overlay_disabled_ids = a->part.overlay_disabled_ids;
  } else if (const auto* a = std::get_if<ReportInstalledIn>(&action)) {
    s.installed = a->agents;
  } else if (const auto* a = std::get_if<AcpJsonReadIn>(&action)) {
    s.local = update_local_reading(s.local, a->reading);
  } else if (const auto* a = std::get_if<OverlayReadIn>(&action)) {
    s.overlay = update_overlay_reading(s.overlay, a->reading);
  } else if (const auto* a = std::get_if<CacheLoadedIn>(&action)) {
    if (a->token != s.source_token || !s.current) return reply;
    if (s.last_good && s.last_good->selection == *s.current && last_good_counts(s)) {
      if (s.current->open_to_user && (!a->registry || !(*a->registry == *s.last_good->registry))) {
        s.unsaved.insert(cache_entry_name(s.current->source));
      }
    } else if (a->registry && !s.fetched) {
      show(RegistryStatus::Ready, a->registry);
    }
    const bool waiting = s.cache_phase == CachePhase::LoadingWithRefresh;
    s.cache_phase = CachePhase::Idle;
    if (waiting && s.in_flight) fetch_for_flight();
  } else if (const auto* a = std::get_if<CacheClearedIn>(&action)) {
    if (a->token == s.source_token) show(RegistryStatus::InProgress, nullptr);
  } else if (const auto* a = std::get_if<RefreshIn>(&action)) {
    if (!s.runtime || !s.current || (a->token_checked && a->token != s.source_token) || decide(s).blocks_refresh()) {
      return cancelled_reply();
    }
    if (s.in_flight) return flight_reply(s.in_flight->first);
    const uint64_t n = ++s.flight_counter;
    s.in_flight = std::pair(n, a->trigger);
    if (s.cache_phase == CachePhase::Loading) {
      s.cache_phase = CachePhase::LoadingWithRefresh;
    } else {
      fetch_for_flight();
    }
    reply = flight_reply(n);
  } else if (const auto* a = std::get_if<RegistryFetchedIn>(&action)) {
    if (!s.in_flight || s.in_flight->first != a->flight) return reply;
    if (a->outcome.failed) {
      if (!last_good_counts(s)) {
        show(a->outcome.registry ? RegistryStatus::Ready : RegistryStatus::Unavailable, a->outcome.registry);
      }
      finish_refresh(RefreshResult{RefreshResult::Kind::Failed, a->outcome.kind});
    } else {
      const std::shared_ptr<const RegistryDocument> previous = s.last_good ? s.last_good->registry : nullptr;
      s.fetched = true;
      if (s.cache_phase == CachePhase::LoadingWithRefresh) s.cache_phase = CachePhase::Loading;
      show(RegistryStatus::Ready, a->outcome.registry);
      const std::string key = cache_entry_name(s.current->source);
      const bool differs = !previous || !(*previous == *a->outcome.registry);
      if (s.current->open_to_user && (differs || s.unsaved.count(key))) {
        effects.push_back(WriteCache{a->flight, a->outcome.registry, s.current->source, key});
      } else {
        finish_refresh(RefreshResult{});
      }
    }
  } else if (const auto* a = std::get_if<CacheWrittenIn>(&action)) {
    if (a->ok) {
      s.unsaved.erase(a->key);
    } else {
      s.unsaved.insert(a->key);
    }
    if (s.in_flight && s.in_flight->first == a->flight) {
      finish_refresh(a->ok ? RefreshResult{} : RefreshResult{RefreshResult::Kind::Failed, RefreshFailure::SaveFailed});
    }
  }
  return reply;
}

void Reduction::tail() {
  if (s.runtime) {
    const PolicyDecision d = decide(s);
    const bool blocked = d.blocks_refresh();
    if (s.effective && s.effective->first == d.kept && s.effective->second == blocked) return;
    s.effective = std::pair(d.kept, blocked);
    if (!s.current || !(d.kept == *s.current)) {
      s.current = d.kept;
      s.shown_status = RegistryStatus::InProgress;
      s.shown.reset();
    }
    ++s.source_token;
    finish_refresh(RefreshResult{RefreshResult::Kind::Cancelled});
    s.fetched = false;
    if (!blocked) {
      s.cache_phase = CachePhase::Loading;
      const RefreshTrigger trigger = s.first_cycle ? RefreshTrigger::Startup : RefreshTrigger::Management;
      s.first_cycle = false;
      effects.push_back(StartSource{s.source_token, trigger, *s.current});
    } else {
      s.cache_phase = CachePhase::Idle;
    }
  } else if (s.effective) {
    s.effective.reset();
    ++s.source_token;
    finish_refresh(RefreshResult{RefreshResult::Kind::Cancelled});
    s.first_cycle = true;
    s.fetched = false;
    s.cache_phase = CachePhase::Idle;
    show(RegistryStatus::Unavailable, nullptr);
    s.shown_status = RegistryStatus::Unavailable;
    s.shown.reset();
  }
}

host::Verdict<CatalogKind> CatalogKind::reduce(Context& ctx, const State& view, const Action& action) {
  Reduction r{*ctx.state, {}};
  auto reply = r.step(action);
  if (auto* error = std::get_if<std::string>(&reply)) return host::Verdict<CatalogKind>::reject(*error);
  r.tail();
  if (r.s == *ctx.state) return host::Verdict<CatalogKind>::answer(std::get<Value>(std::move(reply)));
  const View next = view_of(r.s);
  std::vector<Action> changes;
  const std::vector<Value> objects = view_changes(view, next);
  size_t k = 0;
  for (size_t i = 0; i < next.size(); ++i) {
    if (next[i] == view[i]) continue;
    changes.push_back(SectionChange{i, next[i], objects.at(k++)});
  }
  std::vector<Effect> effects;
  effects.push_back(CommitState{std::make_shared<const CatalogState>(std::move(r.s))});
  for (auto& e : r.effects) effects.push_back(std::move(e));
  return host::Verdict<CatalogKind>::accept(std::move(changes), std::move(effects), std::get<Value>(std::move(reply)));
}

// ---- running the effects

void dispatch(Fx& fx, CatalogAction action, S::Completion write = {}) {
  fx.add(S{typename S::Dispatch{std::move(action), nullptr, std::move(write)}});
}
void log(Fx& fx, int level, std::string category, std::string message) {
  fx.add(S{typename S::Log{std::move(category), std::move(message), level}});
}
void answer(Fx& fx, std::unique_ptr<SavedRequest> reply, bool is_error, Value payload) {
  fx.add(S{typename S::Reply{is_error, std::move(payload), std::move(reply)}});
}

// Runs `work` on a worker; its event comes back to the channel. A panic is logged.
template <class Work>
void run_job(Fx& fx, Work work) {
  fx.add(S{typename S::Job{[work = std::move(work)]() mutable -> Event<CatalogKind> {
    try {
      return work();
    } catch (...) {
      const std::string text = host::panic_text(std::current_exception());
      return [text](CatalogContext&, Fx& fx) { log(fx, 3, "panic", "A blocking job panicked: " + text); };
    }
  }}});
}

void periodic_refresh(Fx& fx, uint64_t token) {
  fx.add(S{typename S::Timer{[token](CatalogContext& ctx, Fx& fx) {
                               if (!ctx.state->runtime || ctx.state->source_token != token) return;
                               dispatch(fx, RefreshIn{true, token, RefreshTrigger::Scheduled});
                               periodic_refresh(fx, token);
                             },
                             shared_data().refresh_interval}});
}

RegistryFormat format_of(const RegistrySource& source) {
  if (const auto* r = std::get_if<RemoteSource>(&source)) return r->format;
  return RegistryFormat::Json;
}

// The fetch of a source that is not downloaded through the IDE.
FetchOutcome fetch_locally(const RegistrySource& source) {
  FetchOutcome out;
  auto fail = [&](RefreshFailure kind, std::string line) {
    out.failed = true, out.kind = kind;
    out.log_lines.push_back(std::move(line));
    return out;
  };
  std::string text;
  if (const auto* local = std::get_if<LocalSource>(&source)) {
    std::ifstream in(local->path, std::ios::binary);
    if (!in) return fail(RefreshFailure::Other, "The local registry file " + local->path + " does not read");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
  } else if (const auto* inline_source = std::get_if<InlineSource>(&source)) {
    text = inline_source->json;
  } else {
    return fail(RefreshFailure::Other, "No registry source may be used");
  }
  try {
    DecodedRegistry decoded = decode_registry(text);
    out.registry = std::make_shared<const RegistryDocument>(std::move(decoded.document));
  } catch (const CatalogError& e) {
    return fail(RefreshFailure::InvalidPayload, e.text());
  }
  return out;
}

Event<CatalogKind> fetched_event(uint64_t flight, FetchOutcome outcome) {
  auto boxed = std::make_shared<FetchOutcome>(std::move(outcome));
  return [flight, boxed](CatalogContext&, Fx& fx) {
    for (const auto& line : boxed->log_lines) log(fx, 2, "acp", line);
    dispatch(fx, RegistryFetchedIn{flight, std::move(*boxed)});
  };
}

void start_download(const FetchRegistry& e, CatalogContext& ctx, Fx& fx) {
  const auto& remote = std::get<RemoteSource>(e.selection.source);
  const uint64_t n = e.flight;
  ctx.download_pending = n;
  const std::optional<std::string> fallback = e.fallback ? ctx.paths.cache_dir : std::nullopt;
  const RegistrySource source = e.selection.source;
  fx.add(S{typename S::Timer{[n, fallback, source](CatalogContext& ctx, Fx& fx) {
                               if (ctx.download_pending != n) return;
                               ctx.download_pending.reset();
                               FetchOutcome out;
                               out.failed = true, out.kind = RefreshFailure::Timeout;
                               if (fallback) {
                                 if (auto doc = read_cache_entry(*fallback, source)) {
                                   out.registry = std::make_shared<const RegistryDocument>(std::move(*doc));
                                 }
                               }
                               out.log_lines.push_back("The registry download did not end in time");
                               fetched_event(n, std::move(out))(ctx, fx);
                             },
                             shared_data().download_limit}});
  const RegistryFormat format = remote.format;
  typename S::Request request;
  request.method = "x-brume-ide/acpRegistryDownload";
  request.connection_id = *ctx.state->runtime;
  request.params = download_request_params(remote.url, e.trigger);
  request.on_response = [n, fallback, source, format](CatalogContext& ctx, Fx& fx, host::HostResponse response) {
    if (ctx.download_pending != n) return;  // timed out, or the flight ended
    ctx.download_pending.reset();
    DownloadAnswer answer;
    if (response) answer = DownloadAnswer{response->first ? DownloadAnswer::Kind::Error : DownloadAnswer::Kind::Result,
                                          std::move(response->second)};
    auto boxed = std::make_shared<DownloadAnswer>(std::move(answer));
    run_job(fx, [n, boxed, fallback, source, format]() -> Event<CatalogKind> {
      return fetched_event(n, download_outcome(*boxed, format, shared_data().master, fallback, source));
    });
  };
  fx.add(S{std::move(request)});
}

void start_refresh(CatalogContext& ctx, Fx& fx, std::unique_ptr<SavedRequest> reply, const RefreshRequest& request);

// ---- watching the catalogue's files

struct SharedWatcher {
  std::shared_ptr<core::Watcher> watcher;
  std::string failure;
};

// The one watcher of all catalogues, started by the first watch; its outcome holds for the process.
const SharedWatcher& shared_watcher() {
  static const SharedWatcher* shared = [] {
    auto* w = new SharedWatcher;
    auto started = core::Watcher::start();
    if (auto* e = std::get_if<core::IoError>(&started)) {
      w->failure = "the file watcher did not start: " + e->text;
    } else {
      w->watcher = std::shared_ptr<core::Watcher>(std::get<std::unique_ptr<core::Watcher>>(std::move(started)).release());
    }
    return w;
  }();
  return *shared;
}

std::optional<std::string> file_fingerprint(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string content = bytes.str();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void release_watches(Fx& fx, std::vector<uint64_t> registrations) {
  if (registrations.empty()) return;
  run_job(fx, [registrations]() -> Event<CatalogKind> {
    if (const auto& w = shared_watcher().watcher) {
      for (uint64_t r : registrations) w->unwatch_sink(r);
    }
    return [](CatalogContext&, Fx&) {};
  });
}

std::optional<std::string> watch_path(const CatalogContext& ctx, WatchKind kind) {
  switch (kind) {
    case WatchKind::AcpJson: return ctx.paths.acp_json;
    case WatchKind::Overlay: return ctx.paths.overlay_file;
    case WatchKind::LocalRegistry: return ctx.slots[2].path;
  }
  return std::nullopt;
}

// The slot that an event or a completion for `path` belongs to, if it still follows that file.
WatchSlot* slot_for(CatalogContext& ctx, WatchKind kind, const std::string& path) {
  WatchSlot& slot = ctx.slots[static_cast<size_t>(kind)];
  if (kind == WatchKind::LocalRegistry && (slot.phase == WatchSlot::Phase::None || slot.path != path)) return nullptr;
  return &slot;
}

void local_registry_changed(CatalogContext& ctx, Fx& fx, const std::string& path, const std::optional<std::string>& fingerprint) {
  WatchSlot* slot = slot_for(ctx, WatchKind::LocalRegistry, path);
  if (!slot) return;
  const bool changed = slot->fingerprint ? (!fingerprint || *fingerprint != *slot->fingerprint) : fingerprint.has_value();
  if (!changed) return;
  slot->fingerprint = fingerprint;
  dispatch(fx, RefreshIn{false, 0, RefreshTrigger::Forced});
}

void fingerprint_job(Fx& fx, const std::string& path, bool baseline_only) {
  run_job(fx, [path, baseline_only]() -> Event<CatalogKind> {
    auto fingerprint = file_fingerprint(path);
    return [path, fingerprint, baseline_only](CatalogContext& ctx, Fx& fx) {
      if (!baseline_only) return local_registry_changed(ctx, fx, path, fingerprint);
      WatchSlot* slot = slot_for(ctx, WatchKind::LocalRegistry, path);
      if (slot && !slot->fingerprint) slot->fingerprint = fingerprint;
    };
  });
}

void file_changed(CatalogContext& ctx, Fx& fx, WatchKind kind, const std::string& path, uint64_t id) {
  WatchSlot* slot = slot_for(ctx, kind, path);
  if (!slot || slot->id != id ||
      (slot->phase != WatchSlot::Phase::Starting && slot->phase != WatchSlot::Phase::Watching)) {
    return;
  }
  if (kind == WatchKind::AcpJson) {
    run_job(fx, [path]() -> Event<CatalogKind> {
      auto reading = std::make_shared<AcpReading>(read_acp_json(path));
      return [reading](CatalogContext&, Fx& fx) { dispatch(fx, AcpJsonReadIn{*reading}); };
    });
  } else if (kind == WatchKind::Overlay) {
    run_job(fx, [path]() -> Event<CatalogKind> {
      auto reading = std::make_shared<OverlayReading>(read_overlay_file(path));
      return [reading](CatalogContext&, Fx& fx) { dispatch(fx, OverlayReadIn{*reading}); };
    });
  } else {
    fingerprint_job(fx, path, false);
  }
}

struct CatalogSink : core::WatchSink {
  std::weak_ptr<CatalogChannel> channel;
  WatchKind kind = WatchKind::AcpJson;
  std::string path;
  uint64_t id = 0;
  void notify() override {
    auto live = channel.lock();
    if (!live) return;
    live->queue_event([kind = kind, path = path, id = id](CatalogContext& ctx, Fx& fx) { file_changed(ctx, fx, kind, path, id); });
  }
};

struct WatchOutcome {
  std::optional<uint64_t> registration;
  std::string failure;
  std::optional<std::string> fingerprint;
};

void watch_completed(CatalogContext& ctx, Fx& fx, WatchKind kind, const std::string& path, uint64_t id, const WatchOutcome& r) {
  if (!r.registration) log(fx, 2, "acp", "The ACP catalog does not watch a file: " + r.failure);
  WatchSlot* slot = slot_for(ctx, kind, path);
  const bool current = slot && slot->id == id &&
                       (slot->phase == WatchSlot::Phase::Starting || slot->phase == WatchSlot::Phase::Watching);
  if (!current) {
    if (r.registration) release_watches(fx, {*r.registration});
    return;
  }
  if (r.registration) {
    slot->phase = WatchSlot::Phase::Watching, slot->registration = r.registration;
  } else {
    slot->phase = WatchSlot::Phase::Failed, slot->registration.reset();
  }
  if (kind != WatchKind::LocalRegistry) {
    if (r.registration) file_changed(ctx, fx, kind, path, id);
    return;
  }
  if (!slot->fingerprint && r.registration) {
    slot->fingerprint = r.fingerprint;
  } else {
    local_registry_changed(ctx, fx, path, r.fingerprint);
  }
}

void start_watch(CatalogContext& ctx, Fx& fx, WatchKind kind) {
  const std::optional<std::string> path = watch_path(ctx, kind);
  if (!path) return;
  WatchSlot& slot = ctx.slots[static_cast<size_t>(kind)];
  const uint64_t id = ++ctx.watch_counter;
  slot.phase = WatchSlot::Phase::Starting, slot.id = id;
  std::weak_ptr<CatalogChannel> channel = ctx.self;
  const std::string file = *path;
  run_job(fx, [channel, kind, file, id]() -> Event<CatalogKind> {
    WatchOutcome r;
    const SharedWatcher& shared = shared_watcher();
    if (!shared.watcher) {
      r.failure = shared.failure;
    } else {
      auto watched = shared.watcher->watch_directory(file, true);
      if (auto* e = std::get_if<core::IoError>(&watched)) {
        r.failure = "cannot watch " + file + ": " + e->text;
      } else {
        r.registration = std::get<uint64_t>(watched);
        auto sink = std::make_shared<CatalogSink>();
        sink->channel = channel, sink->kind = kind, sink->path = file, sink->id = id;
        shared.watcher->register_sink(*r.registration, sink);
        if (!channel.lock()) shared.watcher->unwatch_sink(*r.registration);
      }
    }
    if (kind == WatchKind::LocalRegistry) r.fingerprint = file_fingerprint(file);
    return [kind, file, id, r](CatalogContext& ctx, Fx& fx) { watch_completed(ctx, fx, kind, file, id, r); };
  });
}

void sync_local_registry_watch(CatalogContext& ctx, Fx& fx) {
  const PolicyDecision d = decide(*ctx.state);
  std::optional<std::string> wanted;
  if (const auto* local = std::get_if<LocalSource>(&d.chosen.source); local && !local->path.empty() && local->path[0] == '/') {
    wanted = local->path;
  }
  WatchSlot& slot = ctx.slots[2];
  if (!wanted && slot.phase == WatchSlot::Phase::None) return;
  if (slot.phase == WatchSlot::Phase::None || slot.path != wanted) {
    if (slot.phase == WatchSlot::Phase::Watching && slot.registration) release_watches(fx, {*slot.registration});
    slot = WatchSlot{wanted ? WatchSlot::Phase::Idle : WatchSlot::Phase::None, slot.id, std::nullopt, wanted, std::nullopt};
    if (wanted && !ctx.watch) fingerprint_job(fx, *wanted, true);
  }
  if (ctx.watch && slot.phase == WatchSlot::Phase::Idle) start_watch(ctx, fx, WatchKind::LocalRegistry);
}

void start_catalog_watches(CatalogContext& ctx, Fx& fx) {
  if (!ctx.watch) return;
  if (ctx.paths.acp_json && ctx.slots[0].phase == WatchSlot::Phase::Idle) start_watch(ctx, fx, WatchKind::AcpJson);
  if (ctx.paths.overlay_file && ctx.slots[1].phase == WatchSlot::Phase::Idle) start_watch(ctx, fx, WatchKind::Overlay);
  sync_local_registry_watch(ctx, fx);
}

void CatalogKind::close_hook(Context& ctx, Fx& fx) {
  ctx.parked.clear();
  ctx.pending.clear();
  std::vector<uint64_t> registrations;
  for (auto& slot : ctx.slots) {
    if (slot.registration) registrations.push_back(*slot.registration);
    slot.registration.reset();
  }
  release_watches(fx, std::move(registrations));
}

void CatalogKind::run_effect(const Effect& effect, Context& ctx, Fx& fx) {
  if (const auto* e = std::get_if<CommitState>(&effect)) {
    const auto old = ctx.state;
    ctx.state = e->state;
    if (ctx.state->last_good && !(old->last_good == ctx.state->last_good)) {
      auto& data = shared_data();
      std::lock_guard lock(data.memo_mutex);
      data.memo[ctx.paths.installed_file] = *ctx.state->last_good;
    }
    if (!ctx.state->runtime) {
      for (auto& p : ctx.pending) answer(fx, std::move(p.reply), false, cancelled_reply());
      ctx.pending.clear();
    } else {
      const PolicyDecision d = decide(*ctx.state);
      if (!d.pending && !d.region_pending) {
        auto released = std::move(ctx.pending);
        ctx.pending.clear();
        for (auto& p : released) {
          start_refresh(ctx, fx, std::move(p.reply), p.request);
        }
      }
    }
    sync_local_registry_watch(ctx, fx);
  } else if (const auto* e = std::get_if<StartSource>(&effect)) {
    periodic_refresh(fx, e->token);
    const RefreshIn follow{true, e->token, e->trigger};
    if (ctx.paths.cache_dir && e->selection.open_to_user) {
      const std::string dir = *ctx.paths.cache_dir;
      const RegistrySource source = e->selection.source;
      const uint64_t token = e->token;
      run_job(fx, [dir, source, token, follow]() -> Event<CatalogKind> {
        std::shared_ptr<const RegistryDocument> doc;
        if (auto read = read_cache_entry(dir, source)) doc = std::make_shared<const RegistryDocument>(std::move(*read));
        return [token, doc, follow](CatalogContext&, Fx& fx) {
          dispatch(fx, CacheLoadedIn{token, doc});
          dispatch(fx, follow);
        };
      });
    } else {
      dispatch(fx, CacheLoadedIn{e->token, nullptr});
      dispatch(fx, follow);
    }
  } else if (const auto* e = std::get_if<FetchRegistry>(&effect)) {
    if (std::holds_alternative<RemoteSource>(e->selection.source) && ctx.state->runtime) {
      start_download(*e, ctx, fx);
    } else {
      const uint64_t n = e->flight;
      const RegistrySource source = e->selection.source;
      run_job(fx, [n, source]() { return fetched_event(n, fetch_locally(source)); });
    }
  } else if (const auto* e = std::get_if<WriteCache>(&effect)) {
    const uint64_t n = e->flight;
    const std::string key = e->key;
    if (!ctx.paths.cache_dir) {
      dispatch(fx, CacheWrittenIn{key, n, true});
      return;
    }
    const std::string dir = *ctx.paths.cache_dir;
    auto doc = e->registry;
    const RegistrySource source = e->source;
    run_job(fx, [dir, doc, source, key, n]() -> Event<CatalogKind> {
      std::optional<std::string> failure;
      try {
        write_cache_entry(dir, source, *doc);
      } catch (const std::exception& err) {
        failure = err.what();
      }
      return [key, n, failure](CatalogContext&, Fx& fx) {
        if (failure) log(fx, 2, "acp", "The registry cache was not written: " + *failure);
        dispatch(fx, CacheWrittenIn{key, n, !failure});
      };
    });
  } else if (const auto* e = std::get_if<FinishRefresh>(&effect)) {
    if (ctx.download_pending == e->flight) ctx.download_pending.reset();
    const Value result = refresh_result_value(e->outcome);
    std::vector<std::pair<std::unique_ptr<SavedRequest>, uint64_t>> kept;
    for (auto& [reply, flight] : ctx.parked) {
      if (flight == e->flight) {
        answer(fx, std::move(reply), false, result);
      } else {
        kept.emplace_back(std::move(reply), flight);
      }
    }
    ctx.parked = std::move(kept);
  }
}

// Starts a refresh for a client request: answered at once when refused, else parked on its flight.
void start_refresh(CatalogContext& ctx, Fx& fx, std::unique_ptr<SavedRequest> reply, const RefreshRequest& request) {
  const PolicyDecision d = decide(*ctx.state);
  if (d.refused) {
    answer(fx, std::move(reply), false, refresh_result_value(RefreshResult{RefreshResult::Kind::Failed, RefreshFailure::Other}));
    return;
  }
  auto boxed = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(reply));
  auto refresh = [boxed, trigger = request.trigger](CatalogContext&, Fx& fx) {
    dispatch(fx, RefreshIn{false, 0, trigger}, [boxed](CatalogContext& ctx, Fx& fx, const host::IntentOutcome& outcome) {
      if (outcome.rejected) {
        answer(fx, std::move(*boxed), true, host::rpc_error(-32603, "panic", "the host panicked: " + outcome.reason));
        return;
      }
      const Value* flight = outcome.result.find("flight");
      if (flight && flight->is_unsigned()) {
        ctx.parked.emplace_back(std::move(*boxed), flight->as_unsigned());
      } else {
        answer(fx, std::move(*boxed), false, outcome.result);
      }
    });
  };
  if (request.clear_cache) {
    const uint64_t token = ctx.state->source_token;
    if (ctx.paths.cache_dir) {
      const std::string dir = *ctx.paths.cache_dir;
      const RegistrySource source = d.kept.source;
      run_job(fx, [dir, source, token, refresh]() -> Event<CatalogKind> {
        std::optional<std::string> failure;
        try {
          delete_cache_entry(dir, source);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        return [failure, token, refresh](CatalogContext& ctx, Fx& fx) {
          if (failure) log(fx, 2, "acp", "The registry cache was not deleted: " + *failure);
          dispatch(fx, CacheClearedIn{token});
          refresh(ctx, fx);
        };
      });
      return;
    }
    dispatch(fx, CacheClearedIn{token});
  }
  refresh(ctx, fx);
}

// ---- intake of actions and requests

constexpr std::string_view kNewAcpJson = R"({"default_mcp_settings":{}})";

// Creates acp.json with its directories unless it exists; gives the error's text on failure.
std::optional<std::string> ensure_acp_json(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file(path);
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return "cannot create " + file.parent_path().string() + ": " + ec.message();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return core::io_error_context(core::io_error_from_errno(errno), "create", path).text;
  }
  size_t written = 0;
  while (written < kNewAcpJson.size()) {
    const ssize_t n = ::write(fd, kNewAcpJson.data() + written, kNewAcpJson.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return core::io_error_context(core::io_error_from_errno(code), "write", path).text;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return core::io_error_context(core::io_error_from_errno(errno), "write", path).text;
  return std::nullopt;
}

void ensure_config_file(CatalogContext& ctx, Fx& fx, std::unique_ptr<SavedRequest> reply) {
  if (custom_agents_verdict(ctx.state->policy) != CustomAgents::Allowed) {
    return answer(fx, std::move(reply), true,
                  host::rpc_error(-32009, "customAgentsDenied", "the policy does not allow the agents of acp.json"));
  }
  if (!ctx.paths.acp_json) {
    return answer(fx, std::move(reply), true, host::rpc_error(-32008, "noPath", "the catalog has no path of acp.json"));
  }
  const std::string path = *ctx.paths.acp_json;
  auto boxed = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(reply));
  fx.add(S{typename S::Job{[path, boxed]() -> Event<CatalogKind> {
    std::optional<std::string> failure, panic;
    std::shared_ptr<AcpReading> reading;
    try {
      failure = ensure_acp_json(path);
      if (!failure) reading = std::make_shared<AcpReading>(read_acp_json(path));
    } catch (...) {
      panic = host::panic_text(std::current_exception());
    }
    return [path, boxed, failure, panic, reading](CatalogContext&, Fx& fx) {
      if (panic) {
        log(fx, 3, "panic", "A blocking job panicked: " + *panic);
        return answer(fx, std::move(*boxed), true, host::rpc_error_host_panicked(*panic));
      }
      if (failure) return answer(fx, std::move(*boxed), true, host::rpc_error(-32603, "io", *failure));
      dispatch(fx, AcpJsonReadIn{*reading});
      answer(fx, std::move(*boxed), false, json::object({{"path", path}}));
    };
  }}});
}

Event<CatalogKind> CatalogKind::on_dispatch(std::unique_ptr<host::ReplySlot> slot) {
  return [slot = std::move(slot)](CatalogContext& ctx, Fx& fx) mutable {
    if (!slot || !slot->origin()) return;
    const host::ActionOrigin origin = *slot->origin();
    const Value* type = origin.action.find("type");
    if (!origin.action.is_object() || !type || !type->is_string() || !is_intent_type(type->as_string())) {
      slot->fire(host::IntentOutcome{true, "unknownAction", {}});
      return;
    }
    Intent intent;
    try {
      intent = read_intent(origin.action);
    } catch (const json::Fault& fault) {
      log(fx, 2, "acp", "The intent " + type->as_string() + " has a wrong shape: " + fault.text());
      slot->fire(host::IntentOutcome{true, "badAction", {}});
      return;
    }
    CatalogAction action;
    if (std::holds_alternative<StartRuntime>(intent)) {
      action = StartRuntimeIn{origin.connection_id};
    } else if (auto* c = std::get_if<ReportConfiguration>(&intent)) {
      UpdatePolicyIn u;
      u.part.configuration = c->configuration, u.configuration = true;
      action = u;
    } else if (auto* g = std::get_if<ReportGovernance>(&intent)) {
      UpdatePolicyIn u;
      u.part.governance = g->governance, u.governance = true;
      action = u;
    } else if (auto* t = std::get_if<ReportOverlayToggles>(&intent)) {
      UpdatePolicyIn u;
      u.part.overlay_disabled_ids = t->disabled_ids, u.toggles = true;
      action = u;
    } else {
      action = ReportInstalledIn{std::get<ReportInstalled>(intent).agents};
    }
    (void)ctx;
    fx.add(S{typename S::Dispatch{std::move(action), std::move(slot), {}}});
  };
}

Event<CatalogKind> CatalogKind::on_request(ChannelRequest request) {
  return [request = std::move(request)](CatalogContext& ctx, Fx& fx) mutable {
    if (request.method == "x-brume-ide/acpRegistryRefresh") {
      RefreshRequest asked;
      try {
        asked = read_refresh_request(request.params);
      } catch (const json::Fault& fault) {
        return answer(fx, std::move(request.reply), true, host::rpc_error_bad_params(fault.text()));
      }
      if (!ctx.state->runtime) {
        return answer(fx, std::move(request.reply), true,
                      host::rpc_error(-32011, "notStarted", "the runtime of the catalog did not start"));
      }
      const PolicyDecision d = decide(*ctx.state);
      if (d.pending || d.region_pending) {
        ctx.pending.push_back(PendingRefresh{std::move(request.reply), asked});
        return;
      }
      return start_refresh(ctx, fx, std::move(request.reply), asked);
    }
    if (request.method == "x-brume-ide/acpCheckFiles") {
      for (auto& slot : ctx.slots) {
        if (slot.phase == WatchSlot::Phase::Failed) slot.phase = WatchSlot::Phase::Idle;
      }
      start_catalog_watches(ctx, fx);
      const std::optional<std::string> acp = ctx.paths.acp_json, overlay = ctx.paths.overlay_file;
      const std::optional<std::string> local = ctx.slots[2].phase == WatchSlot::Phase::None ? std::nullopt : ctx.slots[2].path;
      auto reply = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(request.reply));
      return run_job(fx, [acp, overlay, local, reply]() -> Event<CatalogKind> {
        std::optional<AcpReading> acp_reading;
        std::optional<OverlayReading> overlay_reading;
        std::optional<std::string> fingerprint;
        if (acp) acp_reading = read_acp_json(*acp);
        if (overlay) overlay_reading = read_overlay_file(*overlay);
        if (local) fingerprint = file_fingerprint(*local);
        return [acp_reading, overlay_reading, local, fingerprint, reply](CatalogContext& ctx, Fx& fx) {
          if (acp_reading) dispatch(fx, AcpJsonReadIn{*acp_reading});
          if (overlay_reading) dispatch(fx, OverlayReadIn{*overlay_reading});
          if (local) local_registry_changed(ctx, fx, *local, fingerprint);
          answer(fx, std::move(*reply), false, Value(json::Object{}));
        };
      });
    }
    if (request.method == "x-brume-ide/acpEnsureConfigFile") return ensure_config_file(ctx, fx, std::move(request.reply));
    answer(fx, std::move(request.reply), true, host::rpc_error_unknown_method(request.method));
  };
}

Event<CatalogKind> CatalogKind::on_unsubscribed(uint64_t id) {
  return [id](CatalogContext& ctx, Fx& fx) {
    if (ctx.state->runtime == id) dispatch(fx, RuntimeLeftIn{id});
  };
}

// ---- the table of open catalogues

struct OpenEntry {
  std::string uri;
  std::weak_ptr<CatalogChannel> channel;
};

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, OpenEntry>& open_table() {
  static auto* table = new std::map<std::string, OpenEntry>;
  return *table;
}

host::RootCommandOutcome conflict(const char* field, const std::string& requested, const std::string& open) {
  Value e = host::rpc_error(-32011, "pathConflict",
                            std::string(field) + " " + requested + " differs from " + open + " of the open channel");
  Value& data = e.as_object()["data"];
  if (data.is_object()) {
    data.as_object()["path"] = requested;
    data.as_object()["field"] = std::string(field);
  }
  return host::RootCommandOutcome::error(std::move(e));
}

}  // namespace

host::RootCommandOutcome catalog_open(host::RootCommandContext& context) {
  CatalogOpenParams params;
  try {
    params = read_open_params(context.params);
  } catch (const json::Fault& fault) {
    return host::RootCommandOutcome::error(host::rpc_error_bad_params(fault.text()));
  }
  auto checked = check_open_paths(params.paths);
  if (auto* why = std::get_if<std::string>(&checked)) {
    return host::RootCommandOutcome::error(host::rpc_error_bad_params(*why));
  }
  const Paths paths = std::get<Paths>(std::move(checked));
  shared_data();
  std::lock_guard table_lock(table_mutex());
  auto& table = open_table();
  if (auto found = table.find(paths.installed_file); found != table.end()) {
    auto live = found->second.channel.lock();
    bool served = false;
    if (live) {
      std::lock_guard lock(context.host->state_mutex);
      served = context.host->state.registry.count(found->second.uri) > 0;
    }
    if (!served) {
      table.erase(found);
    } else {
      // Joining: the open must agree with the paths the channel has.
      const std::string uri = found->second.uri;
      auto joined = std::make_shared<std::promise<std::optional<host::RootCommandOutcome>>>();
      auto answer_future = joined->get_future();
      auto open_paths = paths;
      auto policy = params.policy;
      const bool watch = params.watch;
      const bool queued = live->queue_event([joined, open_paths, policy, watch](CatalogContext& ctx, Fx& fx) {
        const std::pair<const char*, std::optional<std::string> Paths::*> fields[] = {
            {"cacheDir", &Paths::cache_dir}, {"acpJson", &Paths::acp_json}, {"overlayFile", &Paths::overlay_file}};
        for (const auto& [name, member] : fields) {
          const auto& have = ctx.paths.*member;
          const auto& asked = open_paths.*member;
          if (have && asked && *have != *asked) {
            joined->set_value(conflict(name, *asked, *have));
            return;
          }
        }
        if (!ctx.paths.acp_json && open_paths.acp_json) {
          ctx.paths.acp_json = open_paths.acp_json;
          dispatch(fx, AcpJsonReadIn{read_acp_json(*open_paths.acp_json)});
        }
        if (!ctx.paths.overlay_file && open_paths.overlay_file) {
          ctx.paths.overlay_file = open_paths.overlay_file;
          dispatch(fx, OverlayReadIn{read_overlay_file(*open_paths.overlay_file)});
        }
        if (!ctx.paths.cache_dir) ctx.paths.cache_dir = open_paths.cache_dir;
        ctx.watch = ctx.watch || watch;
        start_catalog_watches(ctx, fx);  // a switched-on flag or an adopted path starts what is idle
        if (policy) {
          UpdatePolicyIn u{*policy, policy->configuration.has_value(), policy->governance.has_value(),
                           policy->overlay_disabled_ids.has_value()};
          dispatch(fx, u);
        }
        joined->set_value(std::nullopt);
      });
      if (queued) {
        if (answer_future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
          return host::RootCommandOutcome::error(host::rpc_error(
              -32603, "timeout", "the catalog channel " + uri + " did not take the open in 30s"));
        }
        auto outcome = answer_future.get();
        if (outcome) return std::move(*outcome);
        return host::RootCommandOutcome::result(json::object({{"channel", uri}}));
      }
      table.erase(paths.installed_file);
    }
  }

  auto state = std::make_shared<CatalogState>();
  if (params.policy) state->policy = *params.policy;
  if (paths.acp_json) state->local = update_local_reading(state->local, read_acp_json(*paths.acp_json));
  if (paths.overlay_file) state->overlay = update_overlay_reading(state->overlay, read_overlay_file(*paths.overlay_file));
  {
    auto& data = shared_data();
    std::lock_guard lock(data.memo_mutex);
    if (auto memo = data.memo.find(paths.installed_file); memo != data.memo.end()) state->last_good = memo->second;
  }
  CatalogContext ctx;
  ctx.paths = paths;
  ctx.watch = params.watch;
  ctx.state = state;
  View view = view_of(*state);
  auto& host = *context.host;
  {
    std::lock_guard lock(host.state_mutex);
    if (!host.state.connections.count(context.connection_id)) {
      return host::RootCommandOutcome::error(host::rpc_error(-32008, "closed", "the connection is closed"));
    }
  }
  const std::string uri = peers::next_channel_uri(host, "acpCatalog");
  const Value snapshot = snapshot_value(view);
  auto channel = CatalogChannel::open(context.host, context.connection, uri, std::move(ctx), std::move(view), false);
  context.opened.push_back(channel);
  std::weak_ptr<CatalogChannel> weak = channel;
  channel->queue_event([weak](CatalogContext& ctx, Fx& fx) {
    ctx.self = weak;
    start_catalog_watches(ctx, fx);
    sync_local_registry_watch(ctx, fx);
  });
  table[paths.installed_file] = OpenEntry{uri, channel};
  auto answer = peers::subscribe_opener(host, context.connection, uri, snapshot);
  if (!answer) return host::RootCommandOutcome::error(host::rpc_error(-32008, "closed", "the connection is closed"));
  return host::RootCommandOutcome::result(std::move(*answer));
}

}  // namespace brume::catalog
