/*
 * Runs the agent catalogue as a channel: it turns client actions and requests into inputs for the
 * state and carries out the effects that come back. State changes go through dispatch; run_effect
 * then commits the state, loads or writes the cache, fetches the registry or answers waiting
 * clients. Slow work runs in jobs, which reach the context only through the event they return. A
 * token stands for the current source and a flight number for one fetch, so late timers and
 * answers can be recognised and dropped. catalog_open keeps a table with one channel for each
 * installed file and joins later opens to it.
 */
#include "brume/ide/catalog/catalog_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "brume/ide/catalog/build_settings.h"
#include "brume/ide/catalog/bundle.h"
#include "brume/ide/catalog/catalog_kind.h"
#include "brume/ide/catalog/error.h"
#include "brume/ide/core/file_read.h"
#include "brume/ide/core/io_error.h"
#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_channel.h"

namespace brume::catalog {
namespace internal {

// Built on the first call and never destroyed, so workers still running at exit can use it. An
// unreadable master key does not stop the catalogue here: `master` then holds the error text in
// place of a key, for the code that comes to need one.
CatalogShared& shared_data() {
  static CatalogShared* data = [] {
    auto* d = new CatalogShared;
    d->download_limit = download_time_limit();
    try {
      d->master = read_master_key(embedded_master_key_text());
    } catch (const std::exception& e) {
      d->master = std::string(e.what());  // "the embedded Velmora master key is not valid: ..."
    }
    return d;
  }();
  return *data;
}

// Each timer fires once and sets the next one. The chain ends by itself when the runtime is gone
// or the token is no longer current, and StartSource begins a new chain for the new source, so two
// chains never go on side by side for long.
void periodic_refresh(Fx& fx, uint64_t token) {
  fx.add(S{typename S::Timer{[token](CatalogContext& ctx, Fx& fx) {
                               if (!ctx.state->runtime || ctx.state->source_token != token) return;
                               dispatch(fx, RefreshIn{true, token, RefreshTrigger::Scheduled});
                               periodic_refresh(fx, token);
                             },
                             shared_data().refresh_interval}});
}

// Only a remote source carries a format of its own.
RegistryFormat format_of(const RegistrySource& source) {
  if (const auto* r = std::get_if<RemoteSource>(&source)) return r->format;
  return RegistryFormat::Json;
}

Event<CatalogKind> fetched_event(uint64_t flight, FetchOutcome outcome) {
  auto boxed = std::make_shared<FetchOutcome>(std::move(outcome));
  return [flight, boxed](CatalogContext&, Fx& fx) {
    // The log lines are written first because the dispatch moves the outcome out of its box; for
    // the same reason the event can run only once.
    for (const auto& line : boxed->log_lines) log(fx, 2, "acp", line);
    dispatch(fx, RegistryFetchedIn{flight, std::move(*boxed)});
  };
}

// Runs a fetch on a worker; its outcome comes back as RegistryFetched, also when the job panicked.
template <class Work>
void run_fetch_job(Fx& fx, uint64_t flight, Work work) {
  fx.add(S{typename S::Job{[flight, work = std::move(work)]() mutable -> Event<CatalogKind> {
    try {
      return fetched_event(flight, work());
    } catch (...) {
      // The exception becomes a failed outcome for the same flight. Without it no
      // RegistryFetchedIn would be sent, and the flight would never hear of its end.
      const std::string text = host::panic_text(std::current_exception());
      return [flight, text](CatalogContext&, Fx& fx) {
        log(fx, 3, "acp", "The ACP registry fetch panicked: " + text);
        FetchOutcome failed;
        failed.failed = true, failed.kind = RefreshFailure::Other;
        dispatch(fx, RegistryFetchedIn{flight, std::move(failed)});
      };
    }
  }}});
}

// Reads the cache entry of `source` on a worker, then loads it (nothing when it cannot be read) and
// goes on with `follow`.
void load_cache(Fx& fx, const std::string& dir, const RegistrySource& source, uint64_t token, const RefreshIn& follow) {
  fx.add(S{typename S::Job{[dir, source, token, follow]() -> Event<CatalogKind> {
    // Stays null both when there is no entry and when the entry cannot be read; only the second
    // case leaves a failure to log.
    std::shared_ptr<const RegistryDocument> doc;
    std::optional<std::string> failure, panic;
    try {
      if (auto read = read_cache_entry(dir, source)) doc = std::make_shared<const RegistryDocument>(std::move(*read));
    } catch (const CatalogError& e) {
      failure = e.text();
    } catch (...) {
      panic = failure = host::panic_text(std::current_exception());
    }
    return [token, doc, follow, failure, panic](CatalogContext&, Fx& fx) {
      if (panic) log(fx, 3, "panic", "A blocking job panicked: " + *panic);
      if (failure) log(fx, 2, "acp", "The ACP registry cache cannot be read: " + *failure);
      // The load goes ahead of `follow`, so the refresh meets a state that has already been given
      // the cached registry. A failed read does not hold the refresh back.
      dispatch(fx, CacheLoadedIn{token, doc});
      dispatch(fx, follow);
    };
  }}});
}

// The timer and the response race for `download_pending`: the first to find its own flight there
// clears it and starts the fetch job, the other sees a different value and does nothing. A
// download thus gives one outcome. The source must be remote and the runtime set, as both are used
// here without a test; run_effect makes sure of that.
void start_download(const FetchRegistry& e, CatalogContext& ctx, Fx& fx) {
  const auto& remote = std::get<RemoteSource>(e.selection.source);
  const uint64_t n = e.flight;
  ctx.download_pending = n;
  // The fallback is the cache directory itself, so there is none without a directory even when the
  // effect asks for one.
  const std::optional<std::string> fallback = e.fallback ? ctx.paths.cache_dir : std::nullopt;
  const RegistrySource source = e.selection.source;
  const auto limit = shared_data().download_limit;
  fx.add(S{typename S::Timer{[n, fallback, source, limit](CatalogContext& ctx, Fx& fx) {
                               if (ctx.download_pending != n) return;  // answered, or the flight ended
                               ctx.download_pending.reset();
                               run_fetch_job(fx, n, [limit, fallback, source] { return download_timed_out(limit, fallback, source); });
                             },
                             limit}});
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
    // Judging the answer can mean verifying and decoding a whole bundle, so it is done on a worker
    // and not in the channel's turn.
    run_fetch_job(fx, n, [boxed, fallback, source, format] {
      return download_outcome(*boxed, format, shared_data().master, fallback, source);
    });
  };
  fx.add(S{std::move(request)});
}

void CatalogKind::run_effect(const Effect& effect, Context& ctx, Fx& fx) {
  if (const auto* e = std::get_if<CommitState>(&effect)) {
    const auto old = ctx.state;
    ctx.state = e->state;
    // The memo outlives the channel: a later open of the same installed file starts from this last
    // good value. Channels and opens share it, hence the lock.
    if (ctx.state->last_good && !(old->last_good == ctx.state->last_good)) {
      auto& data = shared_data();
      std::lock_guard lock(data.memo_mutex);
      data.memo[open_path_key(ctx.paths.installed_file)] = *ctx.state->last_good;
    }
    // Requests held back for a policy decision would have nobody left to serve them once the
    // runtime is gone, so they are answered as cancelled.
    if (!ctx.state->runtime) {
      for (auto& p : ctx.pending) answer(fx, std::move(p.reply), false, cancelled_reply());
      ctx.pending.clear();
    } else {
      const PolicyDecision d = decide(*ctx.state);
      if (!d.pending && !d.region_pending) {
        // The list is moved out and cleared before the loop, because start_refresh works on the
        // same context and must not meet a list that is being walked.
        auto released = std::move(ctx.pending);
        ctx.pending.clear();
        for (auto& p : released) {
          start_refresh(ctx, fx, std::move(p.reply), p.request);
        }
      }
    }
    // A commit may have changed the source, so the watch on a local registry file is brought into
    // line after each one.
    sync_local_registry_watch(ctx, fx);
  } else if (const auto* e = std::get_if<StartSource>(&effect)) {
    // The first scheduled refresh is a full interval away; the one due now comes through `follow`.
    periodic_refresh(fx, e->token);
    const RefreshIn follow{true, e->token, e->trigger};
    if (ctx.paths.cache_dir && e->selection.open_to_user) {
      load_cache(fx, *ctx.paths.cache_dir, e->selection.source, e->token, follow);
    } else {
      // Without a usable cache an empty load is still reported, so the state gets the same two
      // inputs in the same order on both paths.
      dispatch(fx, CacheLoadedIn{e->token, nullptr});
      dispatch(fx, follow);
    }
  } else if (const auto* e = std::get_if<FetchRegistry>(&effect)) {
    // A download needs the runtime's connection. Other sources, and a remote one whose runtime has
    // left meanwhile, go to direct_fetch.
    if (std::holds_alternative<RemoteSource>(e->selection.source) && ctx.state->runtime) {
      start_download(*e, ctx, fx);
    } else {
      const RegistrySource source = e->selection.source;
      const std::optional<std::string> fallback = e->fallback ? ctx.paths.cache_dir : std::nullopt;
      run_fetch_job(fx, e->flight, [source, fallback] { return direct_fetch(source, fallback); });
    }
  } else if (const auto* e = std::get_if<WriteCache>(&effect)) {
    const uint64_t n = e->flight;
    const std::string key = e->key;
    // With nowhere to write, the write is reported as done, so that each WriteCache is followed by
    // its CacheWrittenIn.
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
      // A failed write is logged and reported as not written, but it does not turn the fetched
      // registry into a failure.
      return [key, n, failure](CatalogContext&, Fx& fx) {
        if (failure) log(fx, 2, "acp", "The ACP registry cache was not written: " + *failure);
        dispatch(fx, CacheWrittenIn{key, n, !failure});
      };
    });
  } else if (const auto* e = std::get_if<FinishRefresh>(&effect)) {
    // Clearing the mark makes the timer or a late response of this flight do nothing. The
    // comparison protects the download of another flight.
    if (ctx.download_pending == e->flight) ctx.download_pending.reset();
    const Value result = refresh_result_value(e->outcome);
    std::vector<std::pair<std::unique_ptr<SavedRequest>, uint64_t>> kept;
    // Several clients may be parked on one flight, and each gets the same result; those on other
    // flights are kept in their order.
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
  // A refusal by the policy is an ordinary result of kind Failed, not an error reply.
  if (d.refused) {
    answer(fx, std::move(reply), false, refresh_result_value(RefreshResult{RefreshResult::Kind::Failed, RefreshFailure::Other}));
    return;
  }
  // The reply can only be moved, while `refresh` is copied into the job and its event. The shared
  // box lets the copies refer to one reply, which is moved out when it is answered or parked.
  auto boxed = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(reply));
  auto refresh = [boxed, trigger = request.trigger](CatalogContext&, Fx& fx) {
    dispatch(fx, RefreshIn{false, 0, trigger}, [boxed](CatalogContext& ctx, Fx& fx, const host::IntentOutcome& outcome) {
      if (outcome.rejected) {
        answer(fx, std::move(*boxed), true, host::rpc_error(-32603, "panic", "the host panicked: " + outcome.reason));
        return;
      }
      // A result with an unsigned "flight" means that a fetch is under way: for {"flight":7} the
      // reply is parked until FinishRefresh comes for flight 7. Any other result is already the
      // whole answer.
      const Value* flight = outcome.result.find("flight");
      if (flight && flight->is_unsigned()) {
        ctx.parked.emplace_back(std::move(*boxed), flight->as_unsigned());
      } else {
        answer(fx, std::move(*boxed), false, outcome.result);
      }
    });
  };
  if (request.clear_cache) {
    // Taken before the job starts, so CacheClearedIn names the source that was current when the
    // client asked, even if the source changes during the deletion.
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
        // The refresh begins only after the deletion has ended, so the two do not race for the
        // file. A failed deletion is logged and the refresh goes on.
        return [failure, token, refresh](CatalogContext& ctx, Fx& fx) {
          if (failure) log(fx, 2, "acp", "The ACP registry cache was not deleted: " + *failure);
          dispatch(fx, CacheClearedIn{token});
          refresh(ctx, fx);
        };
      });
      return;
    }
    // There is no file to delete, but the state is told of the clearing just the same.
    dispatch(fx, CacheClearedIn{token});
  }
  refresh(ctx, fx);
}

// ---- intake of actions and requests

constexpr std::string_view kNewAcpJson = R"({"default_mcp_settings":{}})";

// Creates acp.json with its directories unless it exists; gives the error's text on failure.
std::optional<std::string> ensure_acp_json(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    const std::u8string parent = file.parent_path().u8string();
    return "cannot create " + std::string(parent.begin(), parent.end()) + ": " + ec.message();
  }
#ifdef _WIN32
  const int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  // O_EXCL makes the test and the creation one step: a file that exists, or that another program
  // creates at this moment, is left untouched and counts as success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return core::io_error_context(core::io_error_from_errno(errno), "create", path).text;
  }
  size_t written = 0;
  // write may take only part of the bytes, so the loop goes on from `written`; an interrupted call
  // wrote nothing and is repeated.
  while (written < kNewAcpJson.size()) {
    const ssize_t n = ::write(fd, kNewAcpJson.data() + written, kNewAcpJson.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int code = errno;
      ::close(fd);
      return core::io_error_context(core::io_error_from_errno(code), "write", path).text;
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return core::io_error_context(core::io_error_from_errno(errno), "write", path).text;
  return std::nullopt;
}

void ensure_config_file(CatalogContext& ctx, Fx& fx, std::unique_ptr<SavedRequest> reply) {
  // The policy is asked before the disk is touched, so a denied request creates neither file nor
  // directory.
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
      // Reads the file whether it was just created or already there, so the state learns what it
      // really holds.
      if (!failure) reading = std::make_shared<AcpReading>(read_acp_json(path));
    } catch (...) {
      panic = host::panic_text(std::current_exception());
    }
    return [path, boxed, failure, panic, reading](CatalogContext&, Fx& fx) {
      // The order of these tests matters: `reading` is null after a panic or a failure and may be
      // used only below both.
      if (panic) {
        log(fx, 3, "panic", "A blocking job panicked: " + *panic);
        return answer(fx, std::move(*boxed), true, host::rpc_error_host_panicked(*panic));
      }
      if (failure) return answer(fx, std::move(*boxed), true, host::rpc_error(-32603, "io", *failure));
      // Queued ahead of the answer, so the state is given the reading before the client hears of
      // success.
      dispatch(fx, AcpJsonReadIn{*reading});
      answer(fx, std::move(*boxed), false, json::object({{"path", path}}));
    };
  }}});
}

// Turns a client's action into the typed input of the channel. An unknown type is told apart from
// a known type with a wrong shape: the first is rejected as "unknownAction", the second is logged
// and rejected as "badAction".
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
      // The runtime is the connection that sent the intent; its id comes from the origin and not
      // from the content of the action.
      action = StartRuntimeIn{origin.connection_id};
    } else if (auto* c = std::get_if<ReportConfiguration>(&intent)) {
      // The flag beside the part marks it as reported, so an update that covers one part can be
      // told from one that also reports the other two as empty.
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
    // The slot goes along with the action, so the client gets its outcome from the dispatch and
    // not from here.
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
      // Without a runtime the request is refused at once and not queued, since the queue is
      // released only while a runtime is there.
      if (!ctx.state->runtime) {
        return answer(fx, std::move(request.reply), true,
                      host::rpc_error(-32011, "notStarted", "the runtime of the catalog did not start"));
      }
      const PolicyDecision d = decide(*ctx.state);
      // While the policy or the region is undecided the request waits in `pending`; CommitState
      // starts it once the decision is made, or cancels it when the runtime leaves.
      if (d.pending || d.region_pending) {
        ctx.pending.push_back(PendingRefresh{std::move(request.reply), asked});
        return;
      }
      return start_refresh(ctx, fx, std::move(request.reply), asked);
    }
    if (request.method == "x-brume-ide/acpCheckFiles") {
      // An explicit check gives failed watches another chance: as Idle they can be started again
      // by the call below.
      for (auto& slot : ctx.slots) {
        if (slot.phase == WatchSlot::Phase::Failed) slot.phase = WatchSlot::Phase::Idle;
      }
      start_catalog_watches(ctx, fx);
      const std::optional<std::string> acp = ctx.paths.acp_json, overlay = ctx.paths.overlay_file;
      // The third slot belongs to the local registry file; in phase None there is no such file to
      // check.
      const std::optional<std::string> local = ctx.slots[2].phase == WatchSlot::Phase::None ? std::nullopt : ctx.slots[2].path;
      auto reply = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(request.reply));
      return run_job(fx, [acp, overlay, local, reply]() -> Event<CatalogKind> {
        // The worker reads and the event applies. A path the channel does not have leaves its
        // value empty, and nothing is dispatched for it.
        std::optional<AcpReading> acp_reading;
        std::optional<OverlayReading> overlay_reading;
        std::optional<std::string> fingerprint;
        if (acp) acp_reading = read_acp_json(*acp);
        if (overlay) overlay_reading = read_overlay_file(*overlay);
        if (local) fingerprint = file_fingerprint(*local);
        return [acp_reading, overlay_reading, local, fingerprint, reply](CatalogContext& ctx, Fx& fx) {
          if (acp_reading) dispatch(fx, AcpJsonReadIn{*acp_reading});
          if (overlay_reading) dispatch(fx, OverlayReadIn{*overlay_reading});
          // The path goes along with its fingerprint, because the source may have changed since
          // the worker read the file.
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
    // Only the leaving of the runtime's own connection matters to the state; other subscribers
    // come and go without an input.
    if (ctx.state->runtime == id) dispatch(fx, RuntimeLeftIn{id});
  };
}

}  // namespace internal

namespace {

using namespace internal;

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

// Names the field and the requested path in the error's data, so a client can tell which of its
// paths clashed without reading the message.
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

// Joins an open to the live channel of its installed file, waiting for the channel's turn: the
// outcome of the open, or none when the channel closed before its turn came.
std::optional<host::RootCommandOutcome> join_live_channel(CatalogChannel& live, const std::string& uri,
                                                         const Paths& paths, const CatalogOpenParams& params) {
  // Joining: the open must agree with the paths the channel has.
  auto joined = std::make_shared<std::promise<std::optional<host::RootCommandOutcome>>>();
  // Must be taken before the promise is moved into the job below.
  auto answer_future = joined->get_future();
  auto open_paths = paths;
  auto policy = params.policy;
  const bool watch = params.watch;
  // Only the job holds the sending end: a job dropped unrun (the channel closed) breaks it.
  const bool queued = live.queue_event([joined = std::move(joined), open_paths, policy, watch](CatalogContext& ctx, Fx& fx) {
    const std::pair<const char*, std::optional<std::string> Paths::*> fields[] = {
        {"cacheDir", &Paths::cache_dir}, {"acpJson", &Paths::acp_json}, {"overlayFile", &Paths::overlay_file}};
    // All paths are compared before one is adopted, so a refused open leaves the channel as it
    // was. A path missing on either side is no conflict: an open without acpJson joins a channel
    // that has one.
    for (const auto& [name, member] : fields) {
      const auto& have = ctx.paths.*member;
      const auto& asked = open_paths.*member;
      if (have && asked && open_path_key(*have) != open_path_key(*asked)) {
        joined->set_value(conflict(name, *asked, *have));
        return;
      }
    }
    // A path the channel lacked is adopted from this open and read at once, so the state does not
    // wait for a change of the file.
    if (!ctx.paths.acp_json && open_paths.acp_json) {
      ctx.paths.acp_json = open_paths.acp_json;
      dispatch(fx, AcpJsonReadIn{read_acp_json(*open_paths.acp_json)});
    }
    if (!ctx.paths.overlay_file && open_paths.overlay_file) {
      ctx.paths.overlay_file = open_paths.overlay_file;
      dispatch(fx, OverlayReadIn{read_overlay_file(*open_paths.overlay_file)});
    }
    if (!ctx.paths.cache_dir) ctx.paths.cache_dir = open_paths.cache_dir;
    // Joining can switch watching on but not off, since an earlier open may rely on it.
    ctx.watch = ctx.watch || watch;
    start_catalog_watches(ctx, fx);  // a switched-on flag or an adopted path starts what is idle
    if (policy) {
      // Only the parts that the open really gives are flagged, so joining with a partial policy
      // does not report the others.
      UpdatePolicyIn u{*policy, policy->configuration.has_value(), policy->governance.has_value(),
                       policy->overlay_disabled_ids.has_value()};
      dispatch(fx, u);
    }
    joined->set_value(std::nullopt);
  });
  if (!queued) return std::nullopt;
  const auto limit = shared_data().join_limit;
  // The wait is bounded, so a busy channel cannot hold the caller for good.
  if (answer_future.wait_for(limit) != std::future_status::ready) {
    return host::RootCommandOutcome::error(host::rpc_error(
        -32603, "timeout", "the catalog channel " + uri + " did not take the open in " + duration_text(limit)));
  }
  // get throws future_error when the job was dropped unrun. That gives none, like a failed
  // queueing, and tells the caller to look in the table again.
  try {
    auto outcome = answer_future.get();
    if (outcome) return std::move(*outcome);
    return host::RootCommandOutcome::result(json::object({{"channel", uri}}));
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace

host::RootCommandOutcome catalog_open(host::RootCommandContext& context) {
  using namespace internal;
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
  // Called only so that the shared data, with the reading of the master key, is built before the
  // table lock is taken.
  shared_data();
  // The wait for a live channel's turn runs without the table lock, so that opens of other files
  // (and the channel's own close) go on meanwhile; the entry is looked up again after it.
  std::unique_lock table_lock(table_mutex());
  auto& table = open_table();
  // The key is looked up afresh in each round, because the table may have changed while the lock
  // was released.
  for (auto found = table.find(open_path_key(paths.installed_file)); found != table.end();
       found = table.find(open_path_key(paths.installed_file))) {
    auto live = found->second.channel.lock();
    bool served = false;
    // A live pointer is not enough, as something may still hold a channel that has closed; its URI
    // must also be in the host's registry.
    if (live) {
      std::lock_guard lock(context.host->state_mutex);
      served = context.host->state.registry.count(found->second.uri) > 0;
    }
    if (!served) {
      table.erase(found);
      break;
    }
    // Copied because `found` must not be used once the lock is released.
    const std::string uri = found->second.uri;
    table_lock.unlock();
    if (auto outcome = join_live_channel(*live, uri, paths, params)) return std::move(*outcome);
    // The channel closed before its turn came to the open: drop its entry unless another open has
    // already replaced it, and look again.
    table_lock.lock();
    if (auto again = table.find(open_path_key(paths.installed_file));
        again != table.end() && again->second.channel.lock() == live)
      table.erase(again);
  }

  // No live channel exists for this file. The table lock stays held from here to the end, so two
  // opens of one file cannot both create a channel.
  auto state = std::make_shared<CatalogState>();
  if (params.policy) state->policy = *params.policy;
  if (paths.acp_json) state->local = update_local_reading(state->local, read_acp_json(*paths.acp_json));
  if (paths.overlay_file) state->overlay = update_overlay_reading(state->overlay, read_overlay_file(*paths.overlay_file));
  {
    // A channel for this file may have closed earlier in this process; its last good value is
    // taken over, so the new one need not start empty.
    auto& data = shared_data();
    std::lock_guard lock(data.memo_mutex);
    if (auto memo = data.memo.find(open_path_key(paths.installed_file)); memo != data.memo.end()) state->last_good = memo->second;
  }
  CatalogContext ctx;
  ctx.paths = paths;
  ctx.watch = params.watch;
  ctx.state = state;
  View view = view_of(*state);
  auto& host = *context.host;
  {
    // Tested before the channel is created, so a connection that is already gone leaves no channel
    // behind.
    std::lock_guard lock(host.state_mutex);
    if (!host.state.connections.count(context.connection_id)) {
      return host::RootCommandOutcome::error(host::rpc_error(-32008, "closed", "the connection is closed"));
    }
  }
  const std::string uri = peers::next_channel_uri(host, "acpCatalog");
  // Taken here because `view` is moved into the channel on the next line.
  const Value snapshot = snapshot_value(view);
  auto channel = CatalogChannel::open(context.host, context.connection, uri, std::move(ctx), std::move(view), false);
  context.opened.push_back(channel);
  // The context lives inside the channel, so a strong pointer to itself would keep the channel
  // alive for good.
  std::weak_ptr<CatalogChannel> weak = channel;
  // Watches start in the channel's own turn, after `self` is set, and not on the thread of the
  // open.
  channel->queue_event([weak](CatalogContext& ctx, Fx& fx) {
    ctx.self = weak;
    start_catalog_watches(ctx, fx);
    sync_local_registry_watch(ctx, fx);
  });
  table[open_path_key(paths.installed_file)] = OpenEntry{uri, channel};
  auto answer = peers::subscribe_opener(host, context.connection, uri, snapshot);
  // The connection can still close between the test above and the subscription, so the same error
  // is given here too.
  if (!answer) return host::RootCommandOutcome::error(host::rpc_error(-32008, "closed", "the connection is closed"));
  return host::RootCommandOutcome::result(std::move(*answer));
}

}  // namespace brume::catalog
