// The directory watcher on Linux: the thread polls one inotify descriptor, the pidfds of watched
// processes, the watched sockets and an eventfd that wakes it for commands.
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
#include <climits>
#include <cstring>

#include "brume/ide/core/watcher_loop.h"

namespace brume::core {

namespace watch_system {

// A missing path, or one that runs through a non-directory, gives neither identity nor error,
// which lets establish climb to the parent. Other failures are reported. stat follows links, so a
// link to a directory counts as one.
IdentityRead identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {std::nullopt, io_error_from_errno(errno)};
  }
  Identity identity;
  identity.volume = info.st_dev;
  const uint64_t inode = info.st_ino;
  // The inode fills 8 of the 16 bytes and the rest stay zero, so the defaulted comparison of
  // identities holds.
  std::memcpy(identity.file, &inode, sizeof inode);
  identity.directory = S_ISDIR(info.st_mode);
  return {identity, std::nullopt};
}

bool is_separator(char c) { return c == '/'; }

size_t root_length(const std::string& path) { return !path.empty() && path.front() == '/' ? 1 : 0; }

bool is_root(const std::string& path) { return path == "/"; }

// Both "/srv" and "/" give "/", so a climb cannot pass the root.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole string is the name.
std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// For above "/srv" and path "/srv/app/x", start is 5 and end is 8, which gives "app". The root
// already ends in its slash, so there start is 1.
std::string next_component(const std::string& above, const std::string& path) {
  const size_t start = above == "/" ? 1 : above.size() + 1;
  const size_t end = path.find('/', start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool same_path(const std::string& a, const std::string& b) { return a == b; }

bool same_name(const std::string& a, const std::string& b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

void close_connection(int fd) { ::close(fd); }

}  // namespace watch_system

namespace {

// IN_ONLYDIR is a flag, not an event: adding the watch fails if the path has stopped being a
// directory since it was looked at.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                      IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Owns the eventfd. Writes add to one counter, so several wakes before a read end a single wait.
class EventFdSignal final : public WakeSignal {
 public:
  explicit EventFdSignal(int fd) : fd(fd) {}
  ~EventFdSignal() override { ::close(fd); }
  bool wake() override {
    const uint64_t one = 1;
    return ::write(fd, &one, sizeof one) >= 0;
  }
  const int fd;
};

// Commands and event handling both run on the watcher thread, so the maps here need no lock. Ids
// come from the base loop's counter, which keeps those of paths, processes and connections
// distinct.
class InotifyLoop final : public Watcher::Loop {
 public:
  InotifyLoop(Watcher::Shared& shared, int wake_fd, int inotify_fd)
      : Loop(shared), wake_fd_(wake_fd), inotify_fd_(inotify_fd) {}
  // wake_fd_ stays open here because EventFdSignal closes it.
  ~InotifyLoop() override {
    for (auto& [id, fd] : processes_) ::close(fd);
    for (auto& [id, fd] : connections_) ::close(fd);
    ::close(inotify_fd_);
  }

  // A process that is already gone still gets an id, and immediate carries the news in the next
  // round, so the owner sees the same as for a later exit.
  WatchResult add_process(int pid) override {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
    const uint64_t id = next_id++;
    if (fd < 0) {
      if (errno != ESRCH) return io_error_from_errno(errno);
      immediate.push_back(id);
      return id;
    }
    processes_[id] = fd;
    return id;
  }

  WatchResult add_connection(int fd) override {
    const uint64_t id = next_id++;
    connections_[id] = fd;
    return id;
  }

 protected:
  // inotify gives the same positive descriptor for a directory it already watches, so targets of
  // one directory share a watch and the key is never 0.
  std::variant<uint64_t, IoError> open_watch(const std::string& dir, uint64_t id) override {
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kDirectoryEvents);
    if (wd < 0) return io_error_from_errno(errno);
    wd_users_[wd].insert(id);
    return static_cast<uint64_t>(wd);
  }

  // The kernel's watch is removed with its last user. A key without an entry is ignored, as after
  // on_directory_gone has erased it.
  void release_watch(uint64_t id, uint64_t key) override {
    auto it = wd_users_.find(static_cast<int>(key));
    if (it == wd_users_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      wd_users_.erase(it);
    }
  }

  void remove_other(uint64_t id) override {
    if (auto p = processes_.find(id); p != processes_.end()) {
      ::close(p->second);
      processes_.erase(p);
    }
    if (auto c = connections_.find(id); c != connections_.end()) {
      ::close(c->second);
      connections_.erase(c);
    }
  }

  // The poll list has a fixed order: the wake descriptor, inotify, processes, then connections.
  // With two processes the first connection is at index 4. The id lists follow the same order, and
  // reading inotify changes neither map, so the indexes still match afterwards.
  std::optional<std::string> wait_for_events(std::optional<Clock::duration> wait) override {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    std::vector<uint64_t> process_ids;
    for (auto& [id, fd] : processes_) {
      fds.push_back({fd, POLLIN, 0});
      process_ids.push_back(id);
    }
    std::vector<uint64_t> connection_ids;
    for (auto& [id, fd] : connections_) {
      fds.push_back({fd, POLLIN, 0});
      connection_ids.push_back(id);
    }
    int timeout = -1;
    if (wait) {
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once, over and over, until
      // the target is due.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
      timeout = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) return std::nullopt;
      return "the wait failed: " + io_error_from_errno(errno).text;
    }
    if (fds[0].revents) {
      uint64_t count;
      // Reading sets the counter back to zero; otherwise the next poll would return at once.
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    }
    if (fds[1].revents) read_inotify();
    for (size_t i = 0; i < process_ids.size(); ++i) {
      if (!fds[2 + i].revents) continue;
      // A pidfd stays readable after the exit, so it is closed and dropped here and the exit is
      // told once.
      immediate.push_back(process_ids[i]);
      ::close(processes_[process_ids[i]]);
      processes_.erase(process_ids[i]);
    }
    for (size_t i = 0; i < connection_ids.size(); ++i) {
      const pollfd& p = fds[2 + process_ids.size() + i];
      if (!p.revents || !drain_connection(p.fd, p.revents)) continue;
      immediate.push_back(connection_ids[i]);
      ::close(p.fd);
      connections_.erase(connection_ids[i]);
    }
    return std::nullopt;
  }

 private:
  // Reads what the peer sent; true when the connection has ended.
  static bool drain_connection(int fd, short revents) {
    if (!(revents & POLLIN)) return true;  // hung up or failed with nothing to read
    char scratch[4096];
    // MSG_DONTWAIT keeps a blocking socket from stalling the thread. Data beyond the 4096 bytes
    // makes the next poll return again, and 0 bytes means the peer has closed.
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // A directory watch serves every target watching that directory.
  void on_directory_change(int wd, const std::string& name) {
    auto users = wd_users_.find(wd);
    if (users == wd_users_.end()) return;
    // A copy, since on_change may move a target's watch and so alter or erase this very set.
    const std::set<uint64_t> ids = users->second;
    for (uint64_t id : ids) on_change(id, name);
  }

  void on_directory_gone(int wd) {
    auto users = wd_users_.find(wd);
    // A deleted directory sends IN_DELETE_SELF and then IN_IGNORED; the second finds no entry and
    // does nothing.
    if (users == wd_users_.end()) return;
    const std::set<uint64_t> ids = users->second;
    wd_users_.erase(users);  // the kernel dropped it already
    for (uint64_t id : ids) on_watch_ended(id);
  }

  void read_inotify() {
    // The records are read in place, so the buffer needs their alignment. The descriptor does not
    // block, so the outer loop ends once the queue is empty.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: a 16-byte header with a name field of 16 moves on by 32.
        at += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          on_lost_events();
        } else if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          on_directory_gone(e->wd);
        } else if (e->len > 0) {
          // The name is padded with zero bytes, and building the string from a pointer stops at
          // the first.
          on_directory_change(e->wd, std::string(e->name));
        }
      }
    }
  }

  const int wake_fd_;
  const int inotify_fd_;
  std::map<int, std::set<uint64_t>> wd_users_;
  std::map<uint64_t, int> processes_;    // watch id -> pidfd
  std::map<uint64_t, int> connections_;  // watch id -> socket
};

}  // namespace

std::variant<std::unique_ptr<Watcher>, IoError> Watcher::start() {
  std::unique_ptr<Watcher> w(new Watcher());
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return io_error_from_errno(errno);
  // The signal owns the eventfd from here on, so the return on a failed inotify_init1 closes it
  // too.
  w->shared_->signal = std::make_unique<EventFdSignal>(wake_fd);
  const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return io_error_from_errno(errno);
  w->launch(std::make_shared<InotifyLoop>(*w->shared_, wake_fd, inotify_fd));
  pthread_setname_np(w->thread_.native_handle(), "brume-watch");
  return w;
}

}  // namespace brume::core
