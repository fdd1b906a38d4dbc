#pragma once
// A multi-subscriber stream that replays its newest value to each new collector and keeps up to
// `capacity` values for collectors that lag; when full it drops the oldest, so emitting never waits.
// A lagging collector skips what was dropped; what it receives stays in order. A value that every
// collector has received is dropped too, once a newer one is there to replay: kept, each value would
// pin what it refers to (a whole database version) until `capacity` newer ones had pushed it out.

#include "kernel/runtime/runtime.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quill::kernel {

template <class T>
class Broadcast {
 public:
  // `capacity` counts the replayed value too (at least 1).
  explicit Broadcast(size_t capacity) : core_(std::make_shared<Core>(capacity < 1 ? 1 : capacity)) {}

  // Never waits; answers whether the value was taken (always, with drop-oldest).
  bool TryEmit(T value) const {
    std::vector<T> dropped;
    return TryEmit(std::move(value), dropped);
  }
  // The same, handing the values it drops to the caller, who decides when their destruction (which can
  // free a whole database version) is paid; never under the lock that collectors take.
  bool TryEmit(T value, std::vector<T>& dropped) const {
    std::optional<runtime::CompletableDeferred<void>> wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->values.emplace_back(core_->next++, std::move(value));
      const uint64_t wanted = core_->OldestWanted();
      while (core_->values.size() > core_->capacity ||
             (core_->values.size() > 1 && core_->values.front().first < wanted)) {
        dropped.push_back(std::move(core_->values.front().second));
        core_->values.pop_front();
      }
      // Only a collector that found nothing to take waits on the signal; without one it stays as it is.
      if (core_->signalTaken) {
        wake = std::exchange(core_->signal, runtime::CompletableDeferred<void>());
        core_->signalTaken = false;
      }
    }
    if (wake) wake->Complete();
    return true;
  }

  std::optional<T> Newest() const {
    std::lock_guard lock(core_->mutex);
    if (core_->values.empty()) return std::nullopt;
    return core_->values.back().second;
  }

  runtime::Flow<T> AsFlow() const {
    return runtime::MakeFlow<T>([core = core_](runtime::FlowCollector<T>& out) -> runtime::Task<void> {
      // The collector's entry among the positions: the next value it takes, read and moved under the lock.
      std::list<uint64_t>::iterator registered;
      {
        std::lock_guard lock(core->mutex);
        registered = core->positions.insert(core->positions.end(),
                                            core->values.empty() ? core->next : core->values.back().first);
      }
      uint64_t& position = *registered;
      struct Unregister {
        std::shared_ptr<Core> core;
        std::list<uint64_t>::iterator at;
        ~Unregister() {
          std::lock_guard lock(core->mutex);
          core->positions.erase(at);
        }
      } unregister{core, registered};
      while (true) {
        std::optional<T> value;
        std::optional<runtime::CompletableDeferred<void>> wait;
        {
          std::lock_guard lock(core->mutex);
          if (!core->values.empty() && position < core->values.front().first) position = core->values.front().first;
          if (position < core->next) {
            value = core->values[position - core->values.front().first].second;
            ++position;
          } else {
            wait.emplace(core->signal);
            core->signalTaken = true;
          }
        }
        if (value) {
          co_await out.Emit(std::move(*value));
        } else {
          co_await wait->Await();
        }
      }
    });
  }

 private:
  struct Core {
    explicit Core(size_t c) : capacity(c) {}
    std::mutex mutex;
    size_t capacity;
    uint64_t next = 0;
    std::deque<std::pair<uint64_t, T>> values;
    // The position of the next value each running collector takes.
    std::list<uint64_t> positions;
    runtime::CompletableDeferred<void> signal;
    bool signalTaken = false;  // some collector waits on `signal`

    // The oldest value some collector still has to take, or the newest when none has (under the lock).
    uint64_t OldestWanted() const {
      uint64_t oldest = next - 1;
      for (const uint64_t p : positions) oldest = std::min(oldest, p);
      return oldest;
    }
  };
  std::shared_ptr<Core> core_;
};

}  // namespace quill::kernel
