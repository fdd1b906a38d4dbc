#pragma once
// For tests of persistent structures whose versions share nodes: versions kept a while and dropped in
// random order, half of them on another thread, each checked just before it is dropped.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace quill::testkit {

template <class Version>
class DroppedVersions {
 public:
  // `holds(version)` tells whether a version reads as it should; `kept` versions are kept at a time.
  DroppedVersions(std::function<bool(const Version&)> holds, uint64_t seed, size_t kept = 12)
      : holds_(std::move(holds)), rng_(seed), most_(kept), dropper_([this] { DropHanded(); }) {}
  DroppedVersions(const DroppedVersions&) = delete;
  DroppedVersions& operator=(const DroppedVersions&) = delete;
  ~DroppedVersions() { StopDropper(); }

  // Keeps the newest version; past `kept`, one of the older ones goes, here or on the other thread.
  void Add(Version newest) {
    kept_.push_back(std::move(newest));
    if (kept_.size() <= most_) return;
    const size_t out = rng_() % (kept_.size() - 1);
    Version dropped = std::move(kept_[out]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(out));
    if (rng_() % 2 == 0) {
      Check(dropped);
      return;
    }
    const std::lock_guard guard(lock_);
    handed_.push_back(std::move(dropped));
    wake_.notify_one();
  }

  // Waits for the other thread to drop what it was handed, then checks the versions still kept and
  // drops them; the number of versions that did not hold.
  int Finish() {
    StopDropper();
    for (const Version& v : kept_) Check(v);
    kept_.clear();
    return failures_.load();
  }

 private:
  void Check(const Version& v) {
    if (!holds_(v)) ++failures_;
  }

  void DropHanded() {
    std::unique_lock held(lock_);
    for (;;) {
      wake_.wait(held, [this] { return finished_ || !handed_.empty(); });
      if (handed_.empty()) return;
      const Version v = std::move(handed_.back());
      handed_.pop_back();
      held.unlock();
      Check(v);
      held.lock();
    }
  }

  void StopDropper() {
    {
      const std::lock_guard guard(lock_);
      finished_ = true;
      wake_.notify_one();
    }
    if (dropper_.joinable()) dropper_.join();
  }

  std::function<bool(const Version&)> holds_;
  std::mt19937_64 rng_;
  size_t most_;
  std::vector<Version> kept_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Version> handed_;
  bool finished_ = false;
  std::atomic<int> failures_{0};
  std::thread dropper_;  // last: it starts once the rest is made
};

}  // namespace quill::testkit
