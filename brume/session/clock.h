#pragma once
// The monotonic clock that the supervisor's loops wait on: the real one, or a manual one for tests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace brume::session {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Waits on cv (whose mutex `lock` holds) until pred holds or the clock reaches deadline; gives pred().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& pred) = 0;
  void sleep_until(time_point deadline) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    wait_until(lock, cv, deadline, [] { return false; });
  }
};

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& pred) override {
    if (deadline == time_point::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
};

Clock& steady_clock();

// A clock that moves only when a test advances it; waiters are woken on every advance.
class ManualClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard guard(mutex_);
    return now_;
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& pred) override {
    Waiter waiter{lock.mutex(), &cv, deadline};
    {
      std::lock_guard guard(mutex_);
      waiters_.push_back(&waiter);
    }
    changed_.notify_all();
    while (!pred() && now() < deadline) cv.wait(lock);
    std::lock_guard guard(mutex_);
    std::erase(waiters_, &waiter);
    return pred();
  }
  void advance(duration step) { set(now() + step); }
  void set(time_point to) {
    std::vector<Waiter> copy;
    {
      std::lock_guard guard(mutex_);
      now_ = to;
      for (auto* w : waiters_) copy.push_back(*w);
    }
    for (auto& w : copy) {
      std::lock_guard guard(*w.mutex);
      w.cv->notify_all();
    }
  }
  // Blocks until some thread waits with a deadline later than the current time; gives that deadline.
  time_point await_sleeper() {
    std::unique_lock lock(mutex_);
    for (;;) {
      for (auto* w : waiters_)
        if (w->deadline > now_ && w->deadline != time_point::max()) return w->deadline;
      changed_.wait(lock);
    }
  }
  // Blocks until some thread waits with exactly this deadline.
  void await_sleeper_at(time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->deadline == deadline; });
    });
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    time_point deadline;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<Waiter*> waiters_;
};

}  // namespace brume::session
