#pragma once
// The portable part of the watcher: the record the watcher shares with its thread, and the loop's
// bookkeeping (targets followed down their path, changes coalesced, sinks told). Each system's file
// gives the path rules and file identities below, and a loop that adds its own waiting and watches.

#include <chrono>
#include <cstdint>
#include <vector>

#include "brume/ide/core/watcher.h"

namespace brume::core {

namespace watch_system {

// What tells a file apart on its volume, and whether it is a directory.
struct Identity {
  uint64_t volume = 0;
  uint8_t file[16] = {};
  bool directory = false;
  bool operator==(const Identity&) const = default;
};

struct IdentityRead {
  std::optional<Identity> identity;
  std::optional<IoError> error;  // set when the path exists (or may exist) but could not be read
};

IdentityRead identity_of(const std::string& path);

// The path rules of the system, for absolute paths.
bool is_separator(char c);
size_t root_length(const std::string& path);  // 0 when the path is not absolute
bool is_root(const std::string& path);
std::string parent_of(const std::string& path);
std::string last_name(const std::string& path);
std::string join(const std::string& dir, const std::string& name);
// The component of `path` right below the directory `above` (an ancestor of it).
std::string next_component(const std::string& above, const std::string& path);
bool same_path(const std::string& a, const std::string& b);
bool same_name(const std::string& a, const std::string& b);  // as the file system compares them

// Closes a connection the loop never took.
void close_connection(int fd);

}  // namespace watch_system

// Wakes the watcher thread out of its wait.
class WakeSignal {
 public:
  virtual ~WakeSignal() = default;
  virtual bool wake() = 0;
};

struct Watcher::Shared {
  std::unique_ptr<WakeSignal> signal;

  std::mutex commands_mutex;
  std::deque<std::pair<std::function<WatchResult(Loop&)>, std::promise<WatchResult>>> commands;

  std::mutex end_mutex;
  std::optional<std::optional<std::string>> end;  // set when the thread ended: its reason, or none

  std::mutex registry_mutex;
  std::map<uint64_t, std::shared_ptr<WatchSink>> sinks;
  std::set<uint64_t> pending;

  IoError ended_error();
};

struct Watcher::Loop {
  using Clock = std::chrono::steady_clock;
  using Identity = watch_system::Identity;

  struct PathTarget {
    std::string path;
    bool file_mode = false;
    std::optional<std::string> watched;  // the directory watched for it
    Identity watched_identity;
    uint64_t key = 0;  // of the system's watch of that directory, 0 for none
    std::optional<Identity> state;  // last known
    std::optional<Clock::time_point> first_dirty, last_dirty;
  };

  Shared& owner;
  uint64_t next_id = 1;
  std::map<uint64_t, PathTarget> targets;
  std::vector<uint64_t> immediate;  // told at the next round, without coalescing
  bool broadcast = false;

  explicit Loop(Shared& shared) : owner(shared) {}
  virtual ~Loop() = default;

  // Gives the reason the thread ends, or none when it was stopped.
  std::optional<std::string> run();

  WatchResult add_path(const std::string& path, bool file_mode);
  virtual WatchResult add_process(int pid) = 0;
  // Takes `fd` only on success; on an error the caller still owns it.
  virtual WatchResult add_connection(int fd) = 0;
  void remove(uint64_t id);

 protected:
  // Called once on the watcher thread before it runs.
  virtual void on_thread_start() {}
  // Waits for the system's events (at most `wait` when set) and hands them to the calls below;
  // gives the reason the thread must end, if any.
  virtual std::optional<std::string> wait_for_events(std::optional<Clock::duration> wait) = 0;
  // A watch of `dir` for the target `id`, as a key other than 0 (the same key when the system
  // already watches it for that target).
  virtual std::variant<uint64_t, IoError> open_watch(const std::string& dir, uint64_t id) = 0;
  virtual void release_watch(uint64_t id, uint64_t key) = 0;
  // Drops the process or connection watch `id`, if it is one.
  virtual void remove_other(uint64_t id) = 0;

  // `name` changed in the directory watched for the target `id`.
  void on_change(uint64_t id, const std::string& name);
  // The system dropped the watch of the target `id`.
  void on_watch_ended(uint64_t id);
  void on_lost_events();

 private:
  friend class Watcher;

  // Moves the target's watch to the deepest existing directory on its way; true when its state changed.
  std::variant<bool, IoError> establish(uint64_t id);
  void forget_watch(uint64_t id, PathTarget& t);
  void mark_dirty(PathTarget& t);
  void mark_if_changed(uint64_t id);
  // The targets whose coalescing time has come, and the time until the next one.
  std::optional<Clock::duration> collect_due(std::vector<uint64_t>& due);
  void deliver(const std::vector<uint64_t>& ids, bool all);
};

}  // namespace brume::core
