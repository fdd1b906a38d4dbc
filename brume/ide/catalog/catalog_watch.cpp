// Watching the catalogue's files: acp.json, the overlay file and a local registry file, through one
// watcher shared by all catalogues.
#include <openssl/evp.h>

#include <atomic>

#include "brume/ide/catalog/catalog_kind.h"
#include "brume/ide/core/file_read.h"

namespace brume::catalog::internal {

// ---- watching the catalogue's files

struct SharedWatcher {
  // Empty after a failed start; failure then holds the reason for each later watch to report.
  std::shared_ptr<core::Watcher> watcher;
  std::string failure;
};

// How the shared watcher is to start; taken (left empty) by the start itself.
std::atomic<WatcherStart>& watcher_start() {
  static std::atomic<WatcherStart> start{&core::Watcher::start};
  return start;
}

bool set_watcher_start(WatcherStart start) {
  WatcherStart current = watcher_start().load();
  // A null value means the start has been taken, and the loop then gives up. A failed exchange
  // reloads current, and a successful one leaves the old non-null value there, so the result is
  // true exactly when the new start was stored.
  while (current && !watcher_start().compare_exchange_weak(current, start)) {
  }
  return current != nullptr;
}

// The one watcher of all catalogues, started by the first watch; its outcome holds for the process.
const SharedWatcher& shared_watcher() {
  // Initialisation of a function-local static runs once even with several threads calling, and the
  // object is never deleted. The exchange leaves null behind, after which set_watcher_start()
  // returns false.
  static const SharedWatcher* shared = [] {
    auto* w = new SharedWatcher;
    auto started = watcher_start().exchange(nullptr)();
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
  const core::FileRead file = core::read_regular_file(path);
  // A missing file, an unreadable one and a failed digest give the same empty result, which
  // callers treat as having no content to compare.
  if (file.missing || file.error) return std::nullopt;
  const std::string& content = file.bytes;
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
  // The local registry slot may have moved to another file since the job began. The other two
  // slots are not tied to a path, so callers that need more compare the id.
  if (kind == WatchKind::LocalRegistry && (slot.phase == WatchSlot::Phase::None || slot.path != path)) return nullptr;
  return &slot;
}

void local_registry_changed(CatalogContext& ctx, Fx& fx, const std::string& path, const std::optional<std::string>& fingerprint) {
  WatchSlot* slot = slot_for(ctx, WatchKind::LocalRegistry, path);
  if (!slot) return;
  // Losing the file counts as a change, as does its first appearance; absent before and absent now
  // does not.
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
      // The baseline is filled in only while empty and starts no refresh, so a fingerprint stored
      // in the meantime is kept.
      if (slot && !slot->fingerprint) slot->fingerprint = fingerprint;
    };
  });
}

void file_changed(CatalogContext& ctx, Fx& fx, WatchKind kind, const std::string& path, uint64_t id) {
  WatchSlot* slot = slot_for(ctx, kind, path);
  // The id drops notices from an earlier watch of the same file. Starting is accepted because the
  // sink is registered in the job, before watch_completed() sets Watching.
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
  // Weak, so that a registered sink does not keep a closed catalogue alive.
  std::weak_ptr<CatalogChannel> channel;
  WatchKind kind = WatchKind::AcpJson;
  std::string path;
  uint64_t id = 0;
  void notify() override {
    auto live = channel.lock();
    if (!live) return;
    // The fields are copied into the event, which therefore does not depend on the sink's
    // lifetime.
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
    // The slot has moved on and does not hold this registration, so nothing else would release it.
    if (r.registration) release_watches(fx, {*r.registration});
    return;
  }
  if (r.registration) {
    slot->phase = WatchSlot::Phase::Watching, slot->registration = r.registration;
  } else {
    slot->phase = WatchSlot::Phase::Failed, slot->registration.reset();
  }
  if (kind != WatchKind::LocalRegistry) {
    // A change made before the watch took hold brought no notice, so the file is read once now.
    if (r.registration) file_changed(ctx, fx, kind, path, id);
    return;
  }
  // The first fingerprint becomes the baseline without a refresh. If one is already stored, or the
  // watch failed, the new one is compared and may start a refresh.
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
        // close_hook() releases what the slots hold, and this registration is not in a slot yet;
        // if the channel went away meanwhile, the job takes it back itself.
        if (!channel.lock()) shared.watcher->unwatch_sink(*r.registration);
      }
    }
    // Read after the sink is in place: an earlier change is in the fingerprint and a later one
    // brings a notice.
    if (kind == WatchKind::LocalRegistry) r.fingerprint = file_fingerprint(file);
    return [kind, file, id, r](CatalogContext& ctx, Fx& fx) { watch_completed(ctx, fx, kind, file, id, r); };
  });
}

void sync_local_registry_watch(CatalogContext& ctx, Fx& fx) {
  const PolicyDecision d = decide(*ctx.state);
  std::optional<std::string> wanted;
  // Follows the chosen source, not the kept one. The path must pass the absolute-path check, but
  // is stored as written.
  if (const auto* local = std::get_if<LocalSource>(&d.chosen.source); local && normalize_absolute_path(local->path)) {
    wanted = local->path;
  }
  WatchSlot& slot = ctx.slots[2];
  if (!wanted && slot.phase == WatchSlot::Phase::None) return;
  if (slot.phase == WatchSlot::Phase::None || slot.path != wanted) {
    // A watch still Starting has no registration to release; watch_completed() gives it up when it
    // finds the slot changed.
    if (slot.phase == WatchSlot::Phase::Watching && slot.registration) release_watches(fx, {*slot.registration});
    // The old fingerprint goes too, so the new file gets its own baseline: from the job below when
    // files are not watched, otherwise from the watch.
    slot = WatchSlot{wanted ? WatchSlot::Phase::Idle : WatchSlot::Phase::None, slot.id, std::nullopt, wanted, std::nullopt};
    if (wanted && !ctx.watch) fingerprint_job(fx, *wanted, true);
  }
  // A Failed slot is not Idle, so the same file is not tried again until the path changes.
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
    // Cleared as they are collected, so none is released twice.
    slot.registration.reset();
  }
  release_watches(fx, std::move(registrations));
}

}  // namespace brume::catalog::internal
