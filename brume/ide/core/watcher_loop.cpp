/*
 * Turns watch requests and system events into calls to sinks. Public calls run on the caller's
 * thread, queue a function through send, wake the watcher thread and wait for its answer; run
 * executes them there, so targets are touched by that thread alone. Events mark targets dirty,
 * collect_due picks those whose delay is over, and deliver calls their sinks. Sinks live in a
 * separate registry under its own mutex, and news for an id without a sink is kept as pending
 * until register_sink. Where commands_mutex and end_mutex are both held, commands_mutex is taken
 * first.
 */
#include "brume/ide/core/watcher_loop.h"

#include <algorithm>
#include <cctype>

namespace brume::core {

using namespace watch_system;

namespace {

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

IoError Watcher::Shared::ended_error() {
  std::lock_guard lock(end_mutex);
  // The outer optional says whether the thread ended, the inner one why; a plain stop has no
  // reason.
  const std::string reason = end && *end ? **end : "it stopped";
  return io_error_from_string(IoKind::BrokenPipe, "the watcher thread ended: " + reason);
}

// Climbs from the wanted directory to the first one that exists, watches it, then looks one level
// down again. For "/srv/app/x" with only "/srv" present, it watches "/srv" and then checks
// "/srv/app": if that appeared before the watch was in place, no event would tell of it, so the
// climb starts over.
std::variant<bool, IoError> Watcher::Loop::establish(uint64_t id) {
  PathTarget& t = targets.at(id);
  const std::string start = t.file_mode ? parent_of(t.path) : t.path;
  std::optional<IoError> error;
  for (;;) {
    std::string candidate = start;
    std::optional<Identity> found;
    for (;;) {
      auto read = identity_of(candidate);
      if (read.identity && read.identity->directory) {
        found = read.identity;
        break;
      }
      if (read.error && !error) error = read.error;
      if (is_root(candidate) || parent_of(candidate) == candidate) break;
      candidate = parent_of(candidate);
    }
    if (!found) {
      forget_watch(id, t);
      break;
    }
    // The path alone is not enough: a directory deleted and made again under the same name has
    // another identity and needs a new watch.
    if (!(t.watched && same_path(*t.watched, candidate) && t.watched_identity == *found)) {
      auto opened = open_watch(candidate, id);
      if (auto* e = std::get_if<IoError>(&opened)) {
        if (!error) error = *e;
        forget_watch(id, t);
        break;
      }
      const uint64_t key = std::get<uint64_t>(opened);
      // The old watch is released after the new one is open, and only if the keys differ; an equal
      // key is the watch now in use.
      if (t.key && key != t.key) release_watch(id, t.key);
      t.key = key;
      t.watched = candidate;
      t.watched_identity = *found;
    }
    if (same_path(candidate, start)) break;
    auto deeper = identity_of(join(candidate, next_component(candidate, start)));
    if (!deeper.identity || !deeper.identity->directory) break;  // else a directory appeared meanwhile: go down
  }
  // Read errors on the way matter only if nothing could be watched; a watched ancestor is enough
  // to go on.
  if (!t.watched && error) return *error;
  std::optional<Identity> state;
  // A file's state is its own identity. A directory's state is set only while the directory itself
  // is watched, so appearing, vanishing and being replaced count as changes.
  if (t.file_mode) state = identity_of(t.path).identity;
  else if (t.watched && same_path(*t.watched, t.path)) state = t.watched_identity;
  const bool changed = state != t.state;
  t.state = state;
  return changed;
}

// The last known state stays, so the next establish can still tell whether the target changed.
void Watcher::Loop::forget_watch(uint64_t id, PathTarget& t) {
  if (t.key) release_watch(id, t.key);
  t.key = 0;
  t.watched.reset();
}

void Watcher::Loop::mark_dirty(PathTarget& t) {
  const auto now = Clock::now();
  // The first time is kept until delivery while the last one moves with each change; collect_due
  // needs both.
  if (!t.first_dirty) t.first_dirty = now;
  t.last_dirty = now;
}

void Watcher::Loop::mark_if_changed(uint64_t id) {
  auto changed = establish(id);
  auto* yes = std::get_if<bool>(&changed);
  if (yes && *yes) mark_dirty(targets.at(id));
}

WatchResult Watcher::Loop::add_path(const std::string& path, bool file_mode) {
  const uint64_t id = next_id++;
  // The target is stored first because establish looks it up by id; both failures below take it
  // out again.
  targets[id] = PathTarget{path, file_mode, {}, {}, 0, {}, {}, {}};
  auto outcome = establish(id);
  if (auto* e = std::get_if<IoError>(&outcome)) {
    remove(id);
    return *e;
  }
  if (!targets.at(id).watched) {
    remove(id);
    return io_error_from_string(IoKind::Other, "no directory on the way to " + path + " can be watched");
  }
  return id;
}

// Serves ids of each kind, and an unknown id has no effect. Clearing immediate drops an exit or
// hang-up noted but not yet told.
void Watcher::Loop::remove(uint64_t id) {
  if (auto t = targets.find(id); t != targets.end()) {
    if (t->second.key) release_watch(id, t->second.key);
    targets.erase(t);
  }
  remove_other(id);
  std::erase(immediate, id);
}

void Watcher::Loop::on_change(uint64_t id, const std::string& name) {
  auto it = targets.find(id);
  if (it == targets.end() || !it->second.watched) return;
  PathTarget& t = it->second;
  // In the target directory itself each event counts.
  if (!t.file_mode && same_path(*t.watched, t.path)) {
    mark_dirty(t);
  } else if (t.file_mode && same_path(*t.watched, parent_of(t.path))) {
    if (same_name(name, last_name(t.path))) {
      // Writing to a file leaves its identity the same, so the target is marked whatever establish
      // finds; the call only refreshes the state.
      establish(id);
      mark_dirty(targets.at(id));
    }
  } else {
    const std::string start = t.file_mode ? parent_of(t.path) : t.path;
    // Still above the target, only the next step down matters. With "/srv" watched for
    // "/srv/app/x", "log" is ignored; a new "app" moves the watch down, but the target is not
    // marked until "x" exists.
    if (same_name(name, next_component(*t.watched, start))) mark_if_changed(id);
  }
}

void Watcher::Loop::on_watch_ended(uint64_t id) {
  auto it = targets.find(id);
  if (it == targets.end()) return;
  // The dead watch is forgotten first, or establish could take it for a valid one and keep it.
  forget_watch(id, it->second);
  establish(id);
  mark_dirty(targets.at(id));
}

void Watcher::Loop::on_lost_events() {
  // Lost events may include writes that no identity shows, so besides this check the broadcast
  // tells all registered sinks to look.
  for (auto& [id, t] : targets) mark_if_changed(id);
  broadcast = true;
}

std::optional<Watcher::Loop::Clock::duration> Watcher::Loop::collect_due(std::vector<uint64_t>& due) {
  const auto now = Clock::now();
  std::optional<Clock::duration> wait;
  for (auto& [id, t] : targets) {
    if (!t.last_dirty) continue;
    // A target is due after 100 ms of quiet, but at most 1 s after its first change. With a change
    // every 50 ms from time 0, the quiet time never comes, and at 950 ms the minimum of 1050 and
    // 1000 makes it due at 1000 ms.
    const auto at = std::min(*t.last_dirty + std::chrono::milliseconds(100), *t.first_dirty + std::chrono::seconds(1));
    if (at <= now) {
      t.first_dirty.reset();
      t.last_dirty.reset();
      due.push_back(id);
    } else if (!wait || at - now < *wait) {
      wait = at - now;
    }
  }
  // With no dirty target the result is none, and the wait has no time limit.
  return wait;
}

void Watcher::Loop::deliver(const std::vector<uint64_t>& ids, bool all) {
  std::vector<std::shared_ptr<WatchSink>> sinks;
  {
    std::lock_guard lock(owner.registry_mutex);
    if (all) {
      for (auto& [id, sink] : owner.sinks) sinks.push_back(sink);
    } else {
      for (uint64_t id : ids) {
        auto it = owner.sinks.find(id);
        // The owner learns the id before it can register a sink, so news in between is kept for
        // register_sink to report.
        if (it == owner.sinks.end()) owner.pending.insert(id);
        else sinks.push_back(it->second);
      }
    }
  }
  // Called without the lock, so a sink may use register_sink. The copied pointers keep each sink
  // alive during its call even if it is unregistered meanwhile.
  for (auto& sink : sinks) sink->notify();
}

// Empties the command queue before it waits, since one wake may stand for several commands.
// Commands run with the queue unlocked, so other threads can add more meanwhile.
std::optional<std::string> Watcher::Loop::run() {
  for (;;) {
    std::pair<std::function<WatchResult(Loop&)>, std::promise<WatchResult>> command;
    bool have = false;
    {
      std::lock_guard lock(owner.commands_mutex);
      if (!owner.commands.empty()) {
        command = std::move(owner.commands.front());
        owner.commands.pop_front();
        have = true;
      }
    }
    if (have) {
      // An empty function is the destructor's sign to stop; commands queued before it have already
      // been answered.
      if (!command.first) {
        command.second.set_value(uint64_t{0});
        return std::nullopt;
      }
      command.second.set_value(command.first(*this));
      continue;
    }
    std::vector<uint64_t> due;
    const auto wait = collect_due(due);
    due.insert(due.end(), immediate.begin(), immediate.end());
    immediate.clear();
    if (broadcast) {
      broadcast = false;
      deliver({}, true);
    }
    if (!due.empty()) deliver(due, false);
    if (auto reason = wait_for_events(wait)) return reason;
  }
}

Watcher::Watcher() : shared_(std::make_shared<Shared>()) {}

void Watcher::launch(std::shared_ptr<Loop> loop) {
  // The thread holds its own share of Shared, which the loop refers to, so both outlive a Watcher
  // destroyed from a sink.
  thread_ = std::thread([shared = shared_, loop]() mutable {
    loop->on_thread_start();
    std::optional<std::string> reason;
    try {
      reason = loop->run();
    } catch (const std::exception& e) {
      reason = std::string("it panicked: ") + e.what();
    } catch (...) {
      reason = "it panicked: the panic gave no message";
    }
    {
      std::lock_guard lock(shared->end_mutex);
      // Set before the queue is swept: send adds nothing once this is set, so no command is left
      // behind unanswered.
      shared->end = reason;
    }
    // Destroys the thread's loop, and with it the loop's descriptors, before late callers get
    // their answer.
    loop.reset();
    // Commands that came too late learn that the thread ended.
    std::lock_guard lock(shared->commands_mutex);
    for (auto& [command, reply] : shared->commands) reply.set_value(shared->ended_error());
    shared->commands.clear();
  });
  thread_id_ = thread_.get_id();
}

Watcher::~Watcher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->commands_mutex);
    // An ended thread would never take the stop command, so it is queued only while the thread
    // runs.
    bool ended;
    {
      std::lock_guard end(shared_->end_mutex);
      ended = shared_->end.has_value();
    }
    if (!ended) shared_->commands.emplace_back(nullptr, std::promise<WatchResult>());
  }
  shared_->signal->wake();
  // On the watcher thread itself the thread ends once this sink call returns, on its own share.
  if (std::this_thread::get_id() == thread_id_) thread_.detach();
  else thread_.join();
}

IoError Watcher::watcher_ended_error() { return shared_->ended_error(); }

WatchResult Watcher::send(std::function<WatchResult(Loop&)> command) {
  // A sink runs on the watcher thread, so waiting here for an answer would make that thread wait
  // for itself.
  if (std::this_thread::get_id() == thread_id_) {
    return io_error_from_string(IoKind::Deadlock, "the sink of a watcher must not call the watcher");
  }
  std::future<WatchResult> reply;
  {
    std::lock_guard lock(shared_->commands_mutex);
    {
      std::lock_guard end(shared_->end_mutex);
      if (shared_->end) return watcher_ended_error();
    }
    std::promise<WatchResult> promise;
    reply = promise.get_future();
    shared_->commands.emplace_back(std::move(command), std::move(promise));
  }
  if (!shared_->signal->wake()) return watcher_ended_error();
  return reply.get();
}

WatchResult Watcher::watch_directory(const std::string& path, bool file_mode) {
  bool dotdot = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    // Compares whole components: "/a/../b" is refused while "/a/..b" passes. The climb in
    // establish cuts paths as text, which `..` would mislead.
    dotdot = dotdot || path.compare(start, end - start, "..") == 0;
    start = end + 1;
  }
  if (root_length(path) == 0 || dotdot) {
    return io_error_from_string(IoKind::InvalidInput, "a watched path is absolute and has no `..`: " + path);
  }
  // "/srv/app//" becomes "/srv/app", so last_name finds a real name; the root keeps its one slash.
  std::string name = path;
  while (name.size() > root_length(name) && is_separator(name.back())) name.pop_back();
  if (lower(last_name(name)).ends_with(".lock")) {
    return io_error_from_string(IoKind::InvalidInput, "the watcher never opens a lock file: " + path);
  }
  return send([name, file_mode](Loop& loop) { return loop.add_path(name, file_mode); });
}

WatchResult Watcher::watch_process(int pid) {
  if (pid == 0) return io_error_from_string(IoKind::InvalidInput, "the watcher takes no process 0");
  return send([pid](Loop& loop) { return loop.add_process(pid); });
}

WatchResult Watcher::watch_connection(int fd) {
  auto result = send([fd](Loop& loop) { return loop.add_connection(fd); });
  if (std::holds_alternative<IoError>(result)) close_connection(fd);  // the loop never took it
  return result;
}

std::optional<IoError> Watcher::unwatch_sink(uint64_t id) {
  auto result = send([id](Loop& loop) -> WatchResult {
    loop.remove(id);
    return id;
  });
  // Only a call from a sink stops here; after other errors the registry entries are still removed.
  if (auto* e = std::get_if<IoError>(&result); e && e->kind == IoKind::Deadlock) return *e;
  // Declared outside the locked block so that the sink's destructor, if this was the last owner,
  // runs without registry_mutex held.
  std::shared_ptr<WatchSink> released;
  {
    std::lock_guard lock(shared_->registry_mutex);
    if (auto it = shared_->sinks.find(id); it != shared_->sinks.end()) {
      released = std::move(it->second);
      shared_->sinks.erase(it);
    }
    shared_->pending.erase(id);
  }
  if (auto* e = std::get_if<IoError>(&result)) return *e;
  return std::nullopt;
}

bool Watcher::register_sink(uint64_t id, std::shared_ptr<WatchSink> sink) {
  std::lock_guard lock(shared_->registry_mutex);
  shared_->sinks[id] = std::move(sink);
  return shared_->pending.erase(id) > 0;
}

}  // namespace brume::core
