// The catalogue's reduction: the policy decision, the source and refresh cycle, and the eight
// published sections derived from the state.
#include "brume/ide/catalog/catalog_kind.h"

namespace brume::catalog::internal {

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

// Picks between three answers in order: a required workspace hides the registry, then a usable
// last good registry wins over the decision's own view, and that view serves otherwise. The
// catalog pointer is borrowed from s or d, so both must outlive the section.
RegistrySection registry_section(const CatalogState& s, const PolicyDecision& d) {
  RegistrySection r;
  // A last good registry stands in across a change of source, except for a regional mirror. If the
  // kept selection is a mirror with source B and the last good one came from A, this is false and
  // the decision's view is published.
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

// The position in the view identifies the section: reduce() compares old and new by index and
// sends that index with each change.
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
  // Unlike the test in registry_section(), this one also needs the identity to match the current
  // selection, and for a regional mirror the source too.
  if (!s.last_good || !s.current) return false;
  if (!(s.last_good->selection.identity == s.current->identity)) return false;
  return !s.current->regional_mirror || s.last_good->selection.source == s.current->source;
}

// Works on a copy of the state and gathers effects beside it, so a rejected action leaves the
// caller's state untouched. step() applies the action, then tail() brings the source cycle into
// line with the policy.
struct Reduction {
  CatalogState s;
  std::vector<CatalogEffect> effects;

  bool kept_is_current() const {
    const PolicyDecision d = decide(s);
    return s.current && d.kept == *s.current;
  }
  void show(RegistryStatus status, std::shared_ptr<const RegistryDocument> doc) {
    // Without a runtime, tail() leaves s.current alone while the policy may move on; a registry
    // for the old selection must not be shown or recorded then.
    if (!kept_is_current()) return;
    const PolicyDecision d = decide(s);
    s.shown_status = status;
    s.shown = doc;
    // Only a ready document replaces the last good one, so a later InProgress or Unavailable
    // leaves it for registry_section() to go on publishing.
    if (status == RegistryStatus::Ready && doc) {
      s.last_good = LastGood{doc, *s.current,
                             s.current->origin == SelectionOrigin::PolicyGoverned ? d.organization_name : std::nullopt};
    }
  }
  // Ends the flight in one place: reports it, counts it unless cancelled and makes room for the
  // next RefreshIn. With a count of 4, a failure gives 5 and a cancellation leaves 4.
  void finish_refresh(const RefreshResult& outcome) {
    if (!s.in_flight) return;
    const auto [flight, trigger] = *s.in_flight;
    s.in_flight.reset();
    // The cache is still loading, but no refresh waits for it now. Left as it was, the phase would
    // make the next RefreshIn fetch at once instead of waiting for the cache.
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
    // tail() raises the token with each new cycle, so after a step from 3 to 4 a load that carries
    // 3 is dropped.
    if (a->token != s.source_token || !s.current) return reply;
    if (s.last_good && s.last_good->selection == *s.current && last_good_counts(s)) {
      // The last good registry stays in place here. If the cache lacks it or holds another one,
      // the entry is marked unsaved, so that an unchanged fetch still gets written.
      if (s.current->open_to_user && (!a->registry || !(*a->registry == *s.last_good->registry))) {
        s.unsaved.insert(cache_entry_name(s.current->source));
      }
    } else if (a->registry && !s.fetched) {
      // A registry already fetched in this cycle is not replaced by the cached one.
      show(RegistryStatus::Ready, a->registry);
    }
    // Read before the phase is reset. The waiting fetch starts after the cached registry has been
    // shown, so its fallback flag takes that registry into account.
    const bool waiting = s.cache_phase == CachePhase::LoadingWithRefresh;
    s.cache_phase = CachePhase::Idle;
    if (waiting && s.in_flight) fetch_for_flight();
  } else if (const auto* a = std::get_if<CacheClearedIn>(&action)) {
    if (a->token == s.source_token) {
      show(RegistryStatus::InProgress, nullptr);
      // The entry is gone: the next good fetch writes it even when the registry did not change.
      if (s.current) s.unsaved.insert(cache_entry_name(s.current->source));
    }
  } else if (const auto* a = std::get_if<RefreshIn>(&action)) {
    if (!s.runtime || !s.current || (a->token_checked && a->token != s.source_token) || decide(s).blocks_refresh()) {
      return cancelled_reply();
    }
    // Requests join the running flight: with flight 7 under way the reply is 7, and its trigger
    // stays that of the first request.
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
      // Taken before show() replaces the last good registry; afterwards the new document would be
      // compared with itself.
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
    // Without this return each action would cancel the flight and start a new cycle.
    if (s.effective && s.effective->first == d.kept && s.effective->second == blocked) return;
    s.effective = std::pair(d.kept, blocked);
    // If only the blocked flag changed, the selection and what is shown are kept, while the cycle
    // below still restarts.
    if (!s.current || !(d.kept == *s.current)) {
      s.current = d.kept;
      s.shown_status = RegistryStatus::InProgress;
      s.shown.reset();
    }
    // From here on, loads of the earlier cycle no longer match. The cancellation is queued ahead
    // of StartSource.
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
  // Effects and section changes go out only with a changed state; otherwise the reply alone is
  // given.
  if (r.s == *ctx.state) return host::Verdict<CatalogKind>::answer(std::get<Value>(std::move(reply)));
  const View next = view_of(r.s);
  std::vector<Action> changes;
  const std::vector<Value> objects = view_changes(view, next);
  size_t k = 0;
  for (size_t i = 0; i < next.size(); ++i) {
    // The loop relies on view_changes() giving one object per changed section, in order: with
    // sections 3 and 7 changed, they take objects 0 and 1.
    if (next[i] == view[i]) continue;
    changes.push_back(SectionChange{i, next[i], objects.at(k++)});
  }
  std::vector<Effect> effects;
  // The commit is queued ahead of the gathered effects. It moves r.s away, so the view has to be
  // built before it.
  effects.push_back(CommitState{std::make_shared<const CatalogState>(std::move(r.s))});
  for (auto& e : r.effects) effects.push_back(std::move(e));
  return host::Verdict<CatalogKind>::accept(std::move(changes), std::move(effects), std::get<Value>(std::move(reply)));
}

}  // namespace brume::catalog::internal
