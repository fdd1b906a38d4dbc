#pragma once
// A directory watcher: one thread "brume-watch" that tells each owner's sink when its target may
// have changed: a directory, a file seen through its parent, a process, or a connection. A missing path is watched
// through the deepest directory on the way to it that exists. On Linux the thread polls one inotify
// descriptor, the pidfds of watched processes and an eventfd that wakes it for commands.

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "brume/ide/core/io_error.h"

namespace brume::core {

class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // Called on the watcher thread; the sink looks again itself.
  virtual void notify() = 0;
};

using WatchResult = std::variant<uint64_t, IoError>;

class Watcher {
 public:
  static std::variant<std::unique_ptr<Watcher>, IoError> start();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // `file_mode`: the path is a file watched through its parent directory.
  WatchResult watch_directory(const std::string& path, bool file_mode);
  WatchResult watch_process(int pid);  // pid 0 is refused
  // Takes the connected socket `fd` (closed by the watcher in every case) and tells once that the
  // peer closed it; what the peer sends is read and dropped.
  WatchResult watch_connection(int fd);
  std::optional<IoError> unwatch_sink(uint64_t id);
  // Gives true when the id had a notification before its sink came (the owner should look now).
  bool register_sink(uint64_t id, std::shared_ptr<WatchSink> sink);
  IoError watcher_ended_error();

  struct Loop;
  // What the watcher and its thread share; the thread holds it too, since the watcher may be
  // destroyed on that thread (by a sink that lets its last owner go) while the thread still runs.
  struct Shared;

 private:
  Watcher();
  // Runs `loop` on the watcher thread.
  void launch(std::shared_ptr<Loop> loop);
  WatchResult send(std::function<WatchResult(Loop&)> command);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::thread::id thread_id_;

  friend struct Loop;
};

}  // namespace brume::core
