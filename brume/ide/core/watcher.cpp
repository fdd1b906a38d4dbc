#include "brume/ide/core/watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

namespace brume::core {

namespace {

using Clock = std::chrono::steady_clock;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool directory = false;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino, S_ISDIR(info.st_mode)};
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The component of `path` right below the directory `above` (an ancestor of it).
std::string next_component(const std::string& above, const std::string& path) {
  const size_t start = above == "/" ? 1 : above.size() + 1;
  const size_t end = path.find('/', start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                      IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct PathTarget {
  std::string path;
  bool file_mode = false;
  std::optional<std::string> watched;  // the directory watched for it
  Identity watched_identity;
  int wd = -1;
  std::optional<Identity> state;  // last known
  std::optional<Clock::time_point> first_dirty, last_dirty;
};

}  // namespace

struct Watcher::Loop {
  Watcher& owner;
  int inotify_fd = -1;
  uint64_t next_id = 1;
  std::map<uint64_t, PathTarget> targets;
  std::map<int, std::set<uint64_t>> wd_users;
  std::map<uint64_t, int> processes;    // watch id -> pidfd
  std::map<uint64_t, int> connections;  // watch id -> socket
  std::vector<uint64_t> immediate;
  bool broadcast = false;
  bool stopping = false;

  explicit Loop(Watcher& w) : owner(w) {}
  ~Loop() {
    for (auto& [id, fd] : processes) ::close(fd);
    for (auto& [id, fd] : connections) ::close(fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
  }

  void release_wd(uint64_t id, int wd) {
    if (wd < 0) return;
    auto it = wd_users.find(wd);
    if (it == wd_users.end()) return;
    it->second.erase(id);
    if (it->second.empty()) {
      ::inotify_rm_watch(inotify_fd, wd);
      wd_users.erase(it);
    }
  }

  // Moves the target's watch to the deepest existing directory on its way; true when its state changed.
  std::variant<bool, IoError> establish(uint64_t id) {
    PathTarget& t = targets.at(id);
    const std::string start = t.file_mode ? parent_of(t.path) : t.path;
    std::optional<IoError> error;
    for (;;) {
      std::string candidate = start;
      std::optional<Identity> found;
      for (;;) {
        found = identity_of(candidate);
        if (found && found->directory) break;
        if (!found && errno != ENOENT && errno != ENOTDIR && !error) error = io_error_from_errno(errno);
        found.reset();
        if (candidate == "/") break;
        candidate = parent_of(candidate);
      }
      if (!found) {
        release_wd(id, t.wd);
        t.watched.reset();
        t.wd = -1;
        break;
      }
      if (!(t.watched && *t.watched == candidate && t.watched_identity == *found)) {
        const int wd = ::inotify_add_watch(inotify_fd, candidate.c_str(), kDirectoryEvents);
        if (wd < 0) {
          if (!error) error = io_error_from_errno(errno);
          release_wd(id, t.wd);
          t.watched.reset();
          t.wd = -1;
          break;
        }
        if (wd != t.wd) {
          release_wd(id, t.wd);
          wd_users[wd].insert(id);
        }
        t.wd = wd;
        t.watched = candidate;
        t.watched_identity = *found;
      }
      if (candidate == start) break;
      auto deeper = identity_of(join(candidate, next_component(candidate, start)));
      if (!deeper || !deeper->directory) break;  // else a directory appeared meanwhile: go down
    }
    if (!t.watched && error) return *error;
    std::optional<Identity> state;
    if (t.file_mode) state = identity_of(t.path);
    else if (t.watched && *t.watched == t.path) state = t.watched_identity;
    const bool changed = state != t.state;
    t.state = state;
    return changed;
  }

  void mark_dirty(PathTarget& t) {
    const auto now = Clock::now();
    if (!t.first_dirty) t.first_dirty = now;
    t.last_dirty = now;
  }

  WatchResult add_path(const std::string& path, bool file_mode) {
    const uint64_t id = next_id++;
    targets[id] = PathTarget{path, file_mode, {}, {}, -1, {}, {}, {}};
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

  WatchResult add_process(int pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
    const uint64_t id = next_id++;
    if (fd < 0) {
      if (errno != ESRCH) return io_error_from_errno(errno);
      immediate.push_back(id);
      return id;
    }
    processes[id] = fd;
    return id;
  }

  WatchResult add_connection(int fd) {
    const uint64_t id = next_id++;
    connections[id] = fd;
    return id;
  }

  // Reads what the peer sent; true when the connection has ended.
  static bool drain_connection(int fd, short revents) {
    if (!(revents & POLLIN)) return true;  // hung up or failed with nothing to read
    char scratch[4096];
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void remove(uint64_t id) {
    if (auto t = targets.find(id); t != targets.end()) {
      release_wd(id, t->second.wd);
      targets.erase(t);
    }
    if (auto p = processes.find(id); p != processes.end()) {
      ::close(p->second);
      processes.erase(p);
    }
    if (auto c = connections.find(id); c != connections.end()) {
      ::close(c->second);
      connections.erase(c);
    }
    std::erase(immediate, id);
  }

  void on_change(int wd, const std::string& name) {
    auto users = wd_users.find(wd);
    if (users == wd_users.end()) return;
    const std::set<uint64_t> ids = users->second;
    for (uint64_t id : ids) {
      auto it = targets.find(id);
      if (it == targets.end()) continue;
      PathTarget& t = it->second;
      if (!t.watched) continue;
      if (!t.file_mode && *t.watched == t.path) {
        mark_dirty(t);
      } else if (t.file_mode && *t.watched == parent_of(t.path)) {
        if (lower(name) == lower(last_name(t.path))) {
          establish(id);
          mark_dirty(targets.at(id));
        }
      } else {
        const std::string start = t.file_mode ? parent_of(t.path) : t.path;
        if (lower(name) == lower(next_component(*t.watched, start))) {
          auto changed = establish(id);
          auto* yes = std::get_if<bool>(&changed);
          if (yes && *yes) mark_dirty(targets.at(id));
        }
      }
    }
  }

  void on_watch_ended(int wd) {
    auto users = wd_users.find(wd);
    if (users == wd_users.end()) return;
    const std::set<uint64_t> ids = users->second;
    wd_users.erase(users);  // the kernel dropped it already
    for (uint64_t id : ids) {
      auto it = targets.find(id);
      if (it == targets.end()) continue;
      it->second.watched.reset();
      it->second.wd = -1;
      establish(id);
      mark_dirty(targets.at(id));
    }
  }

  void on_lost_events() {
    for (auto& [id, t] : targets) {
      auto changed = establish(id);
      auto* yes = std::get_if<bool>(&changed);
      if (yes && *yes) mark_dirty(t);
    }
    broadcast = true;
  }

  void read_inotify() {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          on_lost_events();
        } else if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          on_watch_ended(e->wd);
        } else if (e->len > 0) {
          on_change(e->wd, std::string(e->name));
        }
      }
    }
  }

  // The targets whose coalescing time has come, and the time until the next one.
  std::optional<Clock::duration> collect_due(std::vector<uint64_t>& due) {
    const auto now = Clock::now();
    std::optional<Clock::duration> wait;
    for (auto& [id, t] : targets) {
      if (!t.last_dirty) continue;
      const auto at = std::min(*t.last_dirty + std::chrono::milliseconds(100), *t.first_dirty + std::chrono::seconds(1));
      if (at <= now) {
        t.first_dirty.reset();
        t.last_dirty.reset();
        due.push_back(id);
      } else if (!wait || at - now < *wait) {
        wait = at - now;
      }
    }
    return wait;
  }

  void deliver(const std::vector<uint64_t>& ids, bool all) {
    std::vector<std::shared_ptr<WatchSink>> sinks;
    {
      std::lock_guard lock(owner.registry_mutex_);
      if (all) {
        for (auto& [id, sink] : owner.sinks_) sinks.push_back(sink);
      } else {
        for (uint64_t id : ids) {
          auto it = owner.sinks_.find(id);
          if (it == owner.sinks_.end()) owner.pending_.insert(id);
          else sinks.push_back(it->second);
        }
      }
    }
    for (auto& sink : sinks) sink->notify();
  }

  // Gives the reason the thread ends, or none when it was stopped.
  std::optional<std::string> run() {
    for (;;) {
      std::pair<std::function<WatchResult(Loop&)>, std::promise<WatchResult>> command;
      bool have = false;
      {
        std::lock_guard lock(owner.commands_mutex_);
        if (!owner.commands_.empty()) {
          command = std::move(owner.commands_.front());
          owner.commands_.pop_front();
          have = true;
        }
      }
      if (have) {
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

      std::vector<pollfd> fds{{owner.wake_fd_, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
      std::vector<uint64_t> process_ids;
      for (auto& [id, fd] : processes) {
        fds.push_back({fd, POLLIN, 0});
        process_ids.push_back(id);
      }
      std::vector<uint64_t> connection_ids;
      for (auto& [id, fd] : connections) {
        fds.push_back({fd, POLLIN, 0});
        connection_ids.push_back(id);
      }
      int timeout = -1;
      if (wait) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
        timeout = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return "the wait failed: " + io_error_from_errno(errno).text;
      }
      if (fds[0].revents) {
        uint64_t count;
        [[maybe_unused]] auto r = ::read(owner.wake_fd_, &count, sizeof count);
      }
      if (fds[1].revents) read_inotify();
      for (size_t i = 0; i < process_ids.size(); ++i) {
        if (!fds[2 + i].revents) continue;
        immediate.push_back(process_ids[i]);
        ::close(processes[process_ids[i]]);
        processes.erase(process_ids[i]);
      }
      for (size_t i = 0; i < connection_ids.size(); ++i) {
        const pollfd& p = fds[2 + process_ids.size() + i];
        if (!p.revents || !drain_connection(p.fd, p.revents)) continue;
        immediate.push_back(connection_ids[i]);
        ::close(p.fd);
        connections.erase(connection_ids[i]);
      }
    }
  }
};

std::variant<std::unique_ptr<Watcher>, IoError> Watcher::start() {
  std::unique_ptr<Watcher> w(new Watcher());
  w->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd_ < 0) return io_error_from_errno(errno);
  auto loop = std::make_shared<Loop>(*w);
  loop->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (loop->inotify_fd < 0) return io_error_from_errno(errno);
  Watcher* self = w.get();
  w->thread_ = std::thread([self, loop]() mutable {
    std::optional<std::string> reason;
    try {
      reason = loop->run();
    } catch (const std::exception& e) {
      reason = std::string("it panicked: ") + e.what();
    } catch (...) {
      reason = "it panicked: the panic gave no message";
    }
    {
      std::lock_guard lock(self->end_mutex_);
      self->end_ = reason;
    }
    loop.reset();
    // Commands that came too late learn that the thread ended.
    std::lock_guard lock(self->commands_mutex_);
    for (auto& [command, reply] : self->commands_) reply.set_value(self->watcher_ended_error());
    self->commands_.clear();
  });
  pthread_setname_np(w->thread_.native_handle(), "brume-watch");
  w->thread_id_ = w->thread_.get_id();
  return w;
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(commands_mutex_);
      bool ended;
      {
        std::lock_guard end(end_mutex_);
        ended = end_.has_value();
      }
      if (!ended) commands_.emplace_back(nullptr, std::promise<WatchResult>());
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
    if (std::this_thread::get_id() == thread_id_) thread_.detach();
    else thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

IoError Watcher::watcher_ended_error() {
  std::lock_guard lock(end_mutex_);
  const std::string reason = end_ && *end_ ? **end_ : "it stopped";
  return io_error_from_string(IoKind::BrokenPipe, "the watcher thread ended: " + reason);
}

WatchResult Watcher::send(std::function<WatchResult(Loop&)> command) {
  if (std::this_thread::get_id() == thread_id_) {
    return io_error_from_string(IoKind::Deadlock, "the sink of a watcher must not call the watcher");
  }
  std::future<WatchResult> reply;
  {
    std::lock_guard lock(commands_mutex_);
    {
      std::lock_guard end(end_mutex_);
      if (end_) return watcher_ended_error();
    }
    std::promise<WatchResult> promise;
    reply = promise.get_future();
    commands_.emplace_back(std::move(command), std::move(promise));
  }
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) return watcher_ended_error();
  return reply.get();
}

WatchResult Watcher::watch_directory(const std::string& path, bool file_mode) {
  bool dotdot = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    dotdot = dotdot || path.substr(start, end - start) == "..";
    start = end + 1;
  }
  if (path.empty() || path.front() != '/' || dotdot) {
    return io_error_from_string(IoKind::InvalidInput, "a watched path is absolute and has no `..`: " + path);
  }
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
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
  if (std::holds_alternative<IoError>(result)) ::close(fd);  // the loop never took it
  return result;
}

std::optional<IoError> Watcher::unwatch_sink(uint64_t id) {
  auto result = send([id](Loop& loop) -> WatchResult {
    loop.remove(id);
    return id;
  });
  if (auto* e = std::get_if<IoError>(&result); e && e->kind == IoKind::Deadlock) return *e;
  std::shared_ptr<WatchSink> released;
  {
    std::lock_guard lock(registry_mutex_);
    if (auto it = sinks_.find(id); it != sinks_.end()) {
      released = std::move(it->second);
      sinks_.erase(it);
    }
    pending_.erase(id);
  }
  if (auto* e = std::get_if<IoError>(&result)) return *e;
  return std::nullopt;
}

bool Watcher::register_sink(uint64_t id, std::shared_ptr<WatchSink> sink) {
  std::lock_guard lock(registry_mutex_);
  sinks_[id] = std::move(sink);
  return pending_.erase(id) > 0;
}

}  // namespace brume::core
