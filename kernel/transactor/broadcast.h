#pragma once
// A multi-subscriber stream that replays its newest value to each new collector and keeps up to
// `capacity` values for collectors that lag; when full it drops the oldest, so emitting never waits.
// A lagging collector skips what was dropped; what it receives stays in order.

#include "kernel/runtime/runtime.h"

#include <cstdint>
#include <deque>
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
    runtime::CompletableDeferred<void> wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->values.emplace_back(core_->next++, std::move(value));
      while (core_->values.size() > core_->capacity) {
        dropped.push_back(std::move(core_->values.front().second));
        core_->values.pop_front();
      }
      wake = std::exchange(core_->signal, runtime::CompletableDeferred<void>());
    }
    wake.Complete();
    return true;
  }

  std::optional<T> Newest() const {
    std::lock_guard lock(core_->mutex);
    if (core_->values.empty()) return std::nullopt;
    return core_->values.back().second;
  }

  runtime::Flow<T> AsFlow() const {
    return runtime::MakeFlow<T>([core = core_](runtime::FlowCollector<T>& out) -> runtime::Task<void> {
      uint64_t position;
      {
        std::lock_guard lock(core->mutex);
        position = core->values.empty() ? core->next : core->values.back().first;
      }
      while (true) {
        std::optional<T> value;
        runtime::CompletableDeferred<void> wait;
        {
          std::lock_guard lock(core->mutex);
          if (!core->values.empty() && position < core->values.front().first) position = core->values.front().first;
          if (position < core->next) {
            value = core->values[position - core->values.front().first].second;
            ++position;
          } else {
            wait = core->signal;
          }
        }
        if (value) {
          co_await out.Emit(std::move(*value));
        } else {
          co_await wait.Await();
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
    runtime::CompletableDeferred<void> signal;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace quill::kernel
