#pragma once
// A hot stream of values for many readers with an explicit end: every reader first gets what the replay
// window still holds (the end marker counts as one item), then every later value, and finishes at the
// end marker. The producer waits while the slowest reader is the replay window plus `buffer` items
// behind (the buffer defaults to none); with no reader it never waits and older items are lost. An item
// is released once it has left the replay window and every reader has taken it, so an idle stream holds
// its replay window only.

#include "kernel/runtime/flow.h"
#include "kernel/runtime/state.h"
#include "kernel/runtime/task.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace app::daemon::openssh::impl {

template <class T>
class FinishMarkedSharedFlow {
 public:
  explicit FinishMarkedSharedFlow(size_t replay, size_t buffer = 0) : core_(std::make_shared<Core>(replay, buffer)) {}

  quill::runtime::Task<void> onNext(T value) const { co_await core_->publish(std::optional<T>(std::move(value))); }
  quill::runtime::Task<void> onFinish() const { co_await core_->publish(std::nullopt); }

  // A new cold flow of the values up to the end marker.
  quill::runtime::Flow<T> flow() const {
    return quill::runtime::MakeFlow<T>([core = core_](quill::runtime::FlowCollector<T>& out) -> quill::runtime::Task<void> {
      const uint64_t id = core->subscribe();
      std::exception_ptr failure;
      try {
        while (true) {
          std::optional<std::optional<T>> item = core->take(id);
          if (!item) {
            co_await core->awaitProduced(id);
            continue;
          }
          if (!*item) break;
          co_await out.Emit(std::move(**item));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      core->unsubscribe(id);
      if (failure) std::rethrow_exception(failure);
    });
  }

 private:
  struct Core {
    Core(size_t replay, size_t buffer) : replay(replay), capacity(replay + buffer) {}

    quill::runtime::Task<void> publish(std::optional<T> item) {
      while (true) {
        uint64_t progressSeen = 0;
        std::optional<uint64_t> producedNow;
        {
          std::lock_guard lock(mutex);
          if (!lagging()) {
            window.push_back(std::move(item));
            producedNow = ++produced_;
            release();
          } else {
            progressSeen = progressVar.Get();
          }
        }
        if (producedNow) {  // producers may race here: the watched counter only grows
          const uint64_t now = *producedNow;
          producedVar.Update([now](uint64_t v) { return std::max(v, now); });
          co_return;
        }
        auto moved = [progressSeen](uint64_t v) { return v != progressSeen; };
        co_await progressVar.Watch().First(moved);
      }
    }

    // Whether the slowest reader is a whole window behind (under mutex).
    bool lagging() const {
      for (const auto& [id, position] : positions) {
        if (produced_ - position >= capacity) return true;
      }
      return false;
    }

    // Drops the items before the replay window that every reader has taken (under mutex).
    void release() {
      uint64_t keepFrom = produced_ - std::min(window.size(), replay);
      for (const auto& [id, position] : positions) keepFrom = std::min(keepFrom, position);
      for (uint64_t first = produced_ - window.size(); first < keepFrom; ++first) window.pop_front();
    }

    uint64_t subscribe() {
      std::lock_guard lock(mutex);
      const uint64_t id = nextId++;
      positions[id] = produced_ - std::min(window.size(), replay);
      return id;
    }

    void unsubscribe(uint64_t id) {
      {
        std::lock_guard lock(mutex);
        positions.erase(id);
        release();
      }
      progressVar.Update([](uint64_t v) { return v + 1; });
    }

    // The reader's next item (an empty inner optional is the end marker), or none when it has seen all.
    std::optional<std::optional<T>> take(uint64_t id) {
      std::optional<std::optional<T>> item;
      {
        std::lock_guard lock(mutex);
        uint64_t& position = positions[id];
        if (position >= produced_) return std::nullopt;
        const uint64_t first = produced_ - window.size();
        item.emplace(window[position - first]);
        ++position;
        release();
      }
      progressVar.Update([](uint64_t v) { return v + 1; });
      return item;
    }

    quill::runtime::Task<void> awaitProduced(uint64_t id) {
      uint64_t position = 0;
      {
        std::lock_guard lock(mutex);
        position = positions[id];
      }
      auto beyond = [position](uint64_t v) { return v > position; };
      co_await producedVar.Watch().First(beyond);
    }

    const size_t replay;
    const size_t capacity;
    std::mutex mutex;
    std::deque<std::optional<T>> window;
    uint64_t produced_ = 0;
    uint64_t nextId = 0;
    std::map<uint64_t, uint64_t> positions;
    quill::runtime::StateVar<uint64_t> producedVar{0};
    quill::runtime::StateVar<uint64_t> progressVar{0};
  };
  std::shared_ptr<Core> core_;
};

}  // namespace app::daemon::openssh::impl
