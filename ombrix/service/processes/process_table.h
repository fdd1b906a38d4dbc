#pragma once
// The table of the processes that clients started, for the agent's whole life: pid to record. A
// record holds what later calls need: the way to hand destroy requests to the process's supervision
// task, the two outputs that clients attach to, and the pseudo-terminal when there is one.

#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/spawning/spawn.h"

namespace ombrix::service::processes {

using OmbrixPid = std::int64_t;

// What a supervision task carries out for others.
struct DestroyRequest {
  enum class Kind { kInterrupt, kKill, kSignal };
  Kind kind = Kind::kKill;
  int signal = 0;  // kSignal: 1 to 31
};
// Interrupt, Kill, Signal(SIGTERM)
std::string TextOf(const DestroyRequest& request);
using RequestQueue = lifecycle::BoundedQueue<DestroyRequest>;

// A one-shot signal without a value. The waiter's wait ends when it is fired or its sending end is
// released; the sender learns whether the waiter is still there.
class AttachSignal {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<AttachSignal> state) : state_(std::move(state)) {}
    ~Sender() {
      if (state_) state_->done_.Set();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // False when the waiter is gone.
    bool Fire() {
      bool alive = state_->receiver_alive_.load();
      state_->done_.Set();
      return alive;
    }

   private:
    std::shared_ptr<AttachSignal> state_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<AttachSignal> state) : state_(std::move(state)) {}
    ~Receiver() {
      if (state_) state_->receiver_alive_ = false;
    }
    Receiver(Receiver&&) = default;
    boost::asio::awaitable<void> Wait() { return state_->done_.Wait(); }

   private:
    std::shared_ptr<AttachSignal> state_;
  };
  static std::pair<std::unique_ptr<Sender>, Receiver> Create() {
    auto state = std::make_shared<AttachSignal>();
    return {std::make_unique<Sender>(state), Receiver(state)};
  }

 private:
  lifecycle::Event done_;
  std::atomic<bool> receiver_alive_{true};
};

// One output of a record: its readable end and attach signal until a client attaches.
struct OutputHolder {
  struct Unattached {
    std::unique_ptr<spawning::AsyncReader> reader;  // may be absent
    std::unique_ptr<AttachSignal::Sender> signal;
  };
  lifecycle::AsyncMutex mutex;
  std::optional<Unattached> unattached;
};

struct LockedPty {
  lifecycle::AsyncMutex mutex;
  std::shared_ptr<spawning::PtyControl> control;
};

struct ChildProcess {
  spawning::Command command;
  timespec started_at{};
  std::shared_ptr<RequestQueue::Sender> request_sender;
  OutputHolder stdout_holder;
  OutputHolder stderr_holder;
  std::shared_ptr<LockedPty> pty;
  OmbrixPid pid = 0;
  std::uint64_t serial = 0;  // tells a record from a later one under a reused pid
};
// "ChildProcess { pid: OmbrixPid(7), started_at: ..., command: Command { ... } }"
std::string DebugTextOf(const ChildProcess& record);

// Sharded: a shard's lock is held only for one map operation, never across a wait. A lookup hands out
// a reference that keeps the record alive while it is used.
class ProcessTable {
 public:
  // Stores `record` under its pid; returns the record it replaced.
  std::shared_ptr<ChildProcess> Insert(std::shared_ptr<ChildProcess> record);
  std::shared_ptr<ChildProcess> Find(OmbrixPid pid) const;
  // Removes the entry under `pid` only while it is still the record with `serial`.
  void Remove(OmbrixPid pid, std::uint64_t serial);
  std::uint64_t NextSerial() { return ++serials_; }

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<OmbrixPid, std::shared_ptr<ChildProcess>> records;
  };
  Shard& ShardOf(OmbrixPid pid) const { return shards_[static_cast<std::uint64_t>(pid) % shards_.size()]; }

  mutable std::array<Shard, 16> shards_;
  std::atomic<std::uint64_t> serials_{0};
};

}  // namespace ombrix::service::processes
