/*
 * Drives one catalogue channel as a reduction loop over two layers of state. Internal actions go
 * to reduce, which works against the CatalogState held in the context, while the published View
 * changes only through SectionChange, the one action that apply and serialize_action accept. Work
 * with side effects is described by CatalogEffect values and carried out in run_effect. Slow work
 * goes through run_job, which runs on a worker and returns an event that receives the context and
 * the step list back on the channel. Flight numbers and tokens travel through effects and actions
 * so that a late result can be matched to what started it.
 */
#pragma once
// The inside of the catalogue channel, shared by its parts: the reduced state, the internal actions
// and effects, the channel's context and the steps that jobs of the channel add.

#include <array>
#include <map>
#include <mutex>
#include <set>

#include "brume/ide/catalog/exchange.h"
#include "brume/ide/catalog/policy.h"
#include "brume/ide/core/watcher.h"
#include "brume/ide/host/channel_host.h"

namespace brume::catalog::internal {

using host::ChannelRequest;
using host::Effects;
using host::Event;
using host::SavedRequest;
using host::Step;
using json::Value;

// ---- the reduced state

enum class CachePhase { Idle, Loading, LoadingWithRefresh };

// Equality compares the registry by pointer, not by content: two separately parsed copies of the
// same document count as different.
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
  // As in LastGood, the shown document is compared by pointer identity, so replacing it with an
  // equal but newly allocated one makes the states differ.
  bool operator==(const CatalogState&) const = default;
};

// ---- internal actions

struct StartRuntimeIn { uint64_t connection; };
struct RuntimeLeftIn { uint64_t connection; };
// The flags mark which groups of the part are meant; all default to false, so an action built from
// the part alone marks none.
struct UpdatePolicyIn { PolicyInputs part; bool configuration = false, governance = false, toggles = false; };
struct ReportInstalledIn { std::vector<Install> agents; };
struct AcpJsonReadIn { AcpReading reading; };
struct OverlayReadIn { OverlayReading reading; };
struct CacheLoadedIn { uint64_t token; std::shared_ptr<const RegistryDocument> registry; };
struct CacheClearedIn { uint64_t token; };
struct RefreshIn { bool token_checked; uint64_t token; RefreshTrigger trigger; };
struct RegistryFetchedIn { uint64_t flight; FetchOutcome outcome; };
// Key and flight repeat those of WriteCache, which lets the result be tied to the write it belongs
// to.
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
  std::chrono::milliseconds join_limit = std::chrono::seconds(30);  // an open's wait for a live channel
  // Holds either a key or a string, so a reader must check which alternative is present before
  // using it.
  std::variant<pgp::PublicKey, std::string> master;
  // Take this around each use of the memo, which channels of different installed files share. An
  // entry copied out under the lock stays valid afterwards, because its shared pointer keeps the
  // document alive.
  std::mutex memo_mutex;
  std::map<std::string, LastGood> memo;  // by installed file
};

CatalogShared& shared_data();

// How the file watcher shared by all catalogues starts; tests replace it before the first watch.
// False, and nothing replaced, once a watch has started it.
using WatcherStart = std::variant<std::unique_ptr<core::Watcher>, core::IoError> (*)();
bool set_watcher_start(WatcherStart start);

// Declared early because CatalogContext refers to the channel type, while CatalogKind in turn
// needs the complete set of names below.
struct CatalogKind;
using CatalogChannel = host::ChannelHost<CatalogKind>;

struct PendingRefresh {
  // Owned here until it is answered or moved on, which also makes the struct move-only.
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
  // The pointee is const, so a change means building a new state and swapping the pointer; whoever
  // still holds the old pointer keeps a consistent snapshot.
  std::shared_ptr<const CatalogState> state;
  // Entries follow the order of WatchKind: the third is LocalRegistry and starts as None, unlike
  // the other two, which start as Idle. Reordering the enum means reordering this initializer.
  std::array<WatchSlot, 3> slots{WatchSlot{}, WatchSlot{}, WatchSlot{WatchSlot::Phase::None, 0, std::nullopt, std::nullopt, std::nullopt}};
  uint64_t watch_counter = 0;
  Paths paths;
  bool watch = false;
  std::optional<uint64_t> download_pending;
  std::vector<std::pair<std::unique_ptr<SavedRequest>, uint64_t>> parked;
  std::vector<PendingRefresh> pending;
  // Weak so that the context does not keep its own channel alive; lock() gives null once the
  // channel is gone.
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
    // Stores the full new value of the section, whereas serialize_action sends out only the
    // change. For SectionChange{2, V, D}, view[2] becomes V and D is published, so V and D must
    // describe the same update or followers drift from the snapshot.
    if (const auto* c = std::get_if<SectionChange>(&a)) view[c->section] = c->section_value;
  }
  static std::variant<Value, std::string> serialize_action(const Action& a) {
    if (const auto* c = std::get_if<SectionChange>(&a)) return c->change;
    // The string alternative reports a refusal, which keeps internal actions out of the published
    // stream.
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

// ---- the parts' entry points

PolicyDecision decide(const CatalogState& s);
CatalogView view_of(const CatalogState& s);
Value cancelled_reply();
void start_refresh(CatalogContext& ctx, Fx& fx, std::unique_ptr<SavedRequest> reply, const RefreshRequest& request);
void start_catalog_watches(CatalogContext& ctx, Fx& fx);
void sync_local_registry_watch(CatalogContext& ctx, Fx& fx);
std::optional<std::string> file_fingerprint(const std::string& path);
void local_registry_changed(CatalogContext& ctx, Fx& fx, const std::string& path, const std::optional<std::string>& fingerprint);

// ---- steps

inline void dispatch(Fx& fx, CatalogAction action, S::Completion write = {}) {
  // The completion is empty by default, for callers that do not follow up on the write.
  fx.add(S{typename S::Dispatch{std::move(action), nullptr, std::move(write)}});
}
inline void log(Fx& fx, int level, std::string category, std::string message) {
  // The level comes first in this helper but last in the step, so keep the order when editing
  // either.
  fx.add(S{typename S::Log{std::move(category), std::move(message), level}});
}
inline void answer(Fx& fx, std::unique_ptr<SavedRequest> reply, bool is_error, Value payload) {
  // Takes ownership of the saved request; the caller's pointer is null afterwards, so the same
  // request cannot be answered twice through it.
  fx.add(S{typename S::Reply{is_error, std::move(payload), std::move(reply)}});
}

// Runs `work` on a worker; its event comes back to the channel. A panic is logged.
template <class Work>
void run_job(Fx& fx, Work work) {
  // The work runs off the channel, so it must capture what it needs by value and leave the context
  // to the event it returns. The lambda is mutable so that the work may consume its own captures.
  fx.add(S{typename S::Job{[work = std::move(work)]() mutable -> Event<CatalogKind> {
    try {
      // Only exceptions from the work itself are caught here, not those the returned event throws
      // later.
      return work();
    } catch (...) {
      const std::string text = host::panic_text(std::current_exception());
      // A throw leads to a log line and nothing else: no reply is sent and no state changes. Work
      // that something waits for should therefore turn its expected failures into an event of its
      // own.
      return [text](CatalogContext&, Fx& fx) { log(fx, 3, "panic", "A blocking job panicked: " + text); };
    }
  }}});
}

}  // namespace brume::catalog::internal
