#pragma once
// The host's threads: a worker pool started on demand, serial queues that run one owner's jobs in
// order on it, and a timer thread. A job that throws is caught and its text handed to the reporter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace brume::host {

using Job = std::function<void()>;
using Reporter = std::shared_ptr<const std::function<void(const std::string&)>>;

// The text of a caught failure: its message, or "the panic gave no message".
std::string panic_text(const std::exception_ptr& failure);
// Runs `job`, handing the text of anything it throws to `reporter`.
void run_job(const Job& job, const Reporter& reporter);

// Starts a detached thread with a 2 MiB stack and the given name (cut to the 15 bytes Linux keeps).
// Gives the system's error text when the thread cannot start.
std::optional<std::string> start_thread(const std::string& name, std::function<void()> body);

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(Reporter reporter, uint64_t max_workers, std::chrono::nanoseconds idle_time);

  void submit(Job job);
  // The host has no connection left: idle workers end now, busy ones once the queue is empty.
  void exit_when_idle();

  const Reporter& reporter() const { return reporter_; }
  // For tests: the worker threads alive or starting.
  uint64_t workers() const;
  // Whether jobs wait for a worker; read without the pool lock.
  bool has_waiting_jobs() const { return waiting_jobs_.load(std::memory_order_relaxed) > 0; }

 private:
  void work();

  Reporter reporter_;
  uint64_t max_workers_;
  std::chrono::nanoseconds idle_time_;
  mutable std::mutex mutex_;
  std::condition_variable signal_;
  std::deque<Job> jobs_;
  std::atomic<size_t> waiting_jobs_{0};  // jobs_.size(), written under the lock
  uint64_t workers_ = 0;
  uint64_t idle_ = 0;
  bool exit_when_idle_ = false;
};

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {}

  // False when the queue is closed (the job is dropped).
  bool add(Job job);
  // Refuses new jobs and drops those waiting.
  void close();
  // For tests: the jobs waiting (not the one running).
  size_t waiting();

 private:
  void ensure_worker();
  void drain();
  void await_next_job();

  std::shared_ptr<WorkerPool> pool_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::atomic<size_t> pending_{0};  // jobs_.size(), written under the lock
  bool scheduled_ = false;
  bool closed_ = false;
};

// Runs jobs after their delays on a thread of its own; a manual service (for tests) has no thread
// and a time of its own that only `advance` moves, running the jobs that come due on the caller.
class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  explicit TimerService(Reporter reporter, bool manual = false) : reporter_(std::move(reporter)), manual_(manual) {}

  uint64_t schedule(std::chrono::nanoseconds delay, Job job);
  void cancel(uint64_t id);

  // Manual service only: moves its time on by `step`, running every job due by then in order.
  void advance(std::chrono::nanoseconds step);
  // Manual service only: waits until at least `count` jobs wait, and gives the delay from now to
  // the first of them.
  std::chrono::nanoseconds wait_for_scheduled(size_t count = 1);
  // Manual service only: waits until no job waits (the timers of closed owners are cancelled).
  void wait_for_none();

 private:
  void run();

  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const { return manual_ ? Clock::time_point(manual_now_) : Clock::now(); }
  struct Entry {
    Clock::time_point deadline;
    uint64_t id;
    bool operator>(const Entry& o) const { return deadline > o.deadline || (deadline == o.deadline && id > o.id); }
  };

  Reporter reporter_;
  std::mutex mutex_;
  std::condition_variable signal_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  std::map<uint64_t, Job> table_;
  uint64_t last_id_ = 0;
  bool running_ = false;
  const bool manual_;
  std::chrono::nanoseconds manual_now_{0};
};

}  // namespace brume::host
