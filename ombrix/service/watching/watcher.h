#pragma once
// File watching: one process-wide controller with the host's file-change notifier (its own thread:
// platform/notifier.h), the roots added so far and a broadcast ring of 64 change events to every
// subscriber. A subscriber that falls behind, like a kernel queue that overflows, is told that events
// were lost (a rescan).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix/entry/lifecycle/signals.h"

namespace ombrix::service::watching {

inline constexpr std::string_view kUnwatchMarker = "{unwatch-marker}";
inline constexpr std::size_t kBroadcastSlots = 64;

struct ChangeEvent {
  enum class Kind { kCreate, kModify, kRemove, kOther } kind = Kind::kOther;
  std::vector<std::string> paths;
  bool rescan = false;  // the kernel dropped events: the watched trees must be read again

  bool operator==(const ChangeEvent&) const = default;
};
std::string DebugForm(const ChangeEvent& event);

// Whether `inner` is `outer` or below it, whole components compared (by the host's separators); a
// trailing separator is none.
bool AtOrBelow(std::string inner, std::string outer);

// A ring of the last 64 events; each receiver reads every event sent after it subscribed, or learns
// how many it missed when it fell more than 64 behind.
class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  struct Lagged {
    std::uint64_t missed = 0;
  };
  using Received = std::variant<std::monostate, ChangeEvent, Lagged>;  // monostate: nothing yet

  class Receiver {
   public:
    Received TryReceive();
    boost::asio::awaitable<std::variant<ChangeEvent, Lagged>> Receive();

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Broadcast> owner, std::uint64_t next) : owner_(std::move(owner)), next_(next) {}
    std::shared_ptr<Broadcast> owner_;
    std::uint64_t next_;
    lifecycle::Notification arrived_;
  };

  static std::shared_ptr<Broadcast> Create() { return std::shared_ptr<Broadcast>(new Broadcast()); }
  // False when nobody listens (the event is dropped).
  bool Send(ChangeEvent event);
  std::shared_ptr<Receiver> Subscribe();

 private:
  Broadcast() = default;
  std::mutex mutex_;
  std::deque<ChangeEvent> ring_;
  std::uint64_t next_sequence_ = 0;  // of the next event sent; the ring holds those just before it
  std::vector<std::weak_ptr<Receiver>> receivers_;
};

namespace platform {
class Notifier;
}

class WatchController {
 public:
  // The process's controller, created with its notifier on the first call.
  static WatchController& Get();

  // The number of roots the notifier accepted (a refused root is logged and left out), or the
  // error "Uninitialized watcher". Non-recursive roots at or below a recursive root of the same
  // request are left out.
  std::variant<std::uint32_t, std::string> AddRoots(std::map<std::string, bool> roots);
  // Removes one root as it was added, or every root for "/"; true when every removal succeeded.
  bool UnwatchRoot(const std::string& path);
  // A receiver of every change from now on, or the error "Uninitialized watcher" when the notifier
  // could not be made (no change would ever come).
  std::variant<std::shared_ptr<Broadcast::Receiver>, std::string> Subscribe();

  ~WatchController();

 private:
  WatchController();
  bool UnwatchOne(const std::string& path);
  std::variant<std::uint32_t, std::string> AddRootsLocked(std::map<std::string, bool> roots);
  bool UnwatchRootLocked(const std::string& path);
  std::variant<std::shared_ptr<Broadcast::Receiver>, std::string> SubscribeLocked();

  std::mutex mutex_;  // the controller lock: one operation at a time
  std::set<std::string> roots_;
  std::shared_ptr<Broadcast> broadcast_;
  std::unique_ptr<platform::Notifier> notifier_;  // none when the system gave none
};

}  // namespace ombrix::service::watching
