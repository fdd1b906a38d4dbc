#pragma once
// A flag that the code under test raises and a test waits for.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace endpoints_test {

class Flag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }
  bool isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // Whether the flag is raised within `timeout`; returns as soon as it is.
  bool await(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace endpoints_test
