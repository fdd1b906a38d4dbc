/*
 * Runs the host's jobs on detached threads and turns what they throw into report texts. The jobs
 * of one owner go through a SerialQueue, whose drain occupies one worker of the WorkerPool and
 * takes them in order; delayed jobs wait in the TimerService, which keeps a thread while timers
 * are pending unless it is manual. Pool, queue and timer each guard their state with a mutex of
 * their own and release it while a job runs, so a job may add further jobs. The thread bodies
 * capture a shared pointer to their owner, which keeps it alive until they return.
 */
#include "brume/ide/host/execution.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <cstring>
#include <exception>

#include "brume/ide/host/spin.h"

namespace brume::host {

// The failure is rethrown to sort it by type, so it must not be null. An empty or null message and
// a type not listed end at the last line.
std::string panic_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (e.what() && *e.what()) return e.what();
  } catch (const std::string& s) {
    if (!s.empty()) return s;
  } catch (const char* s) {
    if (s && *s) return s;
  } catch (...) {
  }
  return "the panic gave no message";
}

// Nothing thrown leaves this function, not even from the reporter: the thread loops that call it
// have no handler, and an exception that leaves a thread ends the process.
void run_job(const Job& job, const Reporter& reporter) {
  try {
    job();
  } catch (...) {
    const std::string text = panic_text(std::current_exception());
    if (reporter) {
      try {
        (*reporter)(text);
      } catch (...) {
      }
    }
  }
}

#ifndef _WIN32  // the Windows form is core/platform/thread_start_windows.cpp
namespace {
void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

std::optional<std::string> start_thread(const std::string& name, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* boxed = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    return std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")";
  }
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  return std::nullopt;
}
#endif

// With 0 workers submit would start no thread and the jobs would wait for good, so 0 becomes 1.
WorkerPool::WorkerPool(Reporter reporter, uint64_t max_workers, std::chrono::nanoseconds idle_time)
    : reporter_(std::move(reporter)), max_workers_(max_workers == 0 ? 1 : max_workers), idle_time_(idle_time) {}

uint64_t WorkerPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void WorkerPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  exit_when_idle_ = false;
  jobs_.push_back(std::move(job));
  waiting_jobs_.store(jobs_.size(), std::memory_order_relaxed);
  // The new job is already counted. A signalled worker stays in idle_ until it has the lock again,
  // so two quick jobs with one idle worker give 1 < 2 and start a second thread.
  if (idle_ < jobs_.size() && workers_ < max_workers_) {
    ++workers_;
    lock.unlock();
    auto self = shared_from_this();
    if (auto error = start_thread("brume-host-worker", [self] { self->work(); })) {
      {
        std::lock_guard again(mutex_);
        --workers_;
      }
      if (reporter_) (*reporter_)("cannot start a worker thread: " + *error);
    }
    return;
  }
  lock.unlock();
  signal_.notify_one();
}

void WorkerPool::exit_when_idle() {
  std::lock_guard lock(mutex_);
  exit_when_idle_ = true;
  signal_.notify_all();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      waiting_jobs_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      run_job(job, reporter_);
      // The job's captures are destroyed before the lock is taken again, since their destructors
      // may run code of their own, such as a SavedRequest answering.
      job = nullptr;
      lock.lock();
    }
    if (exit_when_idle_) break;
    ++idle_;
    const bool woke = signal_.wait_for(lock, idle_time_, [&] { return !jobs_.empty() || exit_when_idle_; });
    --idle_;
    if (!jobs_.empty()) continue;
    if (!woke || exit_when_idle_) break;
  }
  --workers_;
}

bool SerialQueue::add(Job job) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  pending_.store(jobs_.size(), std::memory_order_release);
  if (!scheduled_) {
    // While this is set, one drain is submitted or running; a second would run jobs of the same
    // owner side by side.
    scheduled_ = true;
    lock.unlock();
    ensure_worker();
  }
  return true;
}

void SerialQueue::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
    pending_.store(0, std::memory_order_relaxed);
  }
}

size_t SerialQueue::waiting() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void SerialQueue::ensure_worker() {
  auto self = shared_from_this();
  pool_->submit([self] { self->drain(); });
}

void SerialQueue::drain() {
  for (int ran = 0;; ++ran) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (jobs_.empty() && ran > 0 && ran < 64) {
        lock.unlock();
        await_next_job();
        lock.lock();
      }
      if (jobs_.empty()) {
        // Cleared under the same lock that found the queue empty, so a concurrent add either has
        // its job seen here or submits a new drain.
        scheduled_ = false;
        return;
      }
      // After 64 jobs the drain goes to the back of the pool's queue, which lets other owners have
      // the worker. scheduled_ stays set, so add submits no second drain.
      if (ran == 64) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      pending_.store(jobs_.size(), std::memory_order_relaxed);
    }
    run_job(job, pool_->reporter());
  }
  ensure_worker();
}

// A queue that has just run a job keeps its worker for a moment: its owner's next job (a
// connection's next line after the reply) usually follows within microseconds, and this worker
// takes it straight from the queue, without the pool's lock and without waking a sleeping thread.
// The worker moves on at once when other jobs wait for one.
void SerialQueue::await_next_job() {
  poll_until(std::chrono::steady_clock::now() + kHandOffPoll, [this] {
    return pending_.load(std::memory_order_acquire) > 0 || pool_->has_waiting_jobs();
  });
}

uint64_t TimerService::schedule(std::chrono::nanoseconds delay, Job job) {
  std::unique_lock lock(mutex_);
  const uint64_t id = ++last_id_;
  // The heap orders the deadlines and table_ owns the jobs. cancel erases from table_ alone, and a
  // heap entry without a job is skipped once it reaches the top.
  heap_.push(Entry{now() + delay, id});
  table_.emplace(id, std::move(job));
  if (manual_) {
    signal_.notify_all();
    return id;
  }
  if (running_) {
    signal_.notify_all();
    return id;
  }
  running_ = true;
  lock.unlock();
  auto self = shared_from_this();
  if (auto error = start_thread("brume-host-timer", [self] { self->run(); })) {
    {
      std::lock_guard again(mutex_);
      running_ = false;
    }
    if (reporter_) (*reporter_)("cannot start the timer thread: " + *error);
  }
  return id;
}

void TimerService::cancel(uint64_t id) {
  Job removed;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(id);
    if (it != table_.end()) {
      removed = std::move(it->second);
      table_.erase(it);
    }
    signal_.notify_all();
  }
}

void TimerService::advance(std::chrono::nanoseconds step) {
  std::unique_lock lock(mutex_);
  const auto until = manual_now_ + step;
  // Jobs scheduled by a job that runs here count too: from time 0 with a step of 10, a job due at
  // 4 that schedules another after 3 has it run at 7 in the same call.
  while (!heap_.empty() && heap_.top().deadline.time_since_epoch() <= until) {
    const Entry top = heap_.top();
    heap_.pop();
    auto it = table_.find(top.id);
    if (it == table_.end()) continue;
    manual_now_ = std::max(manual_now_, top.deadline.time_since_epoch());
    Job job = std::move(it->second);
    table_.erase(it);
    lock.unlock();
    run_job(job, reporter_);
    job = nullptr;
    lock.lock();
  }
  manual_now_ = until;
}

std::chrono::nanoseconds TimerService::wait_for_scheduled(size_t count) {
  std::unique_lock lock(mutex_);
  signal_.wait(lock, [&] { return table_.size() >= count; });
  while (!table_.count(heap_.top().id)) heap_.pop();
  return heap_.top().deadline.time_since_epoch() - manual_now_;
}

void TimerService::wait_for_none() {
  std::unique_lock lock(mutex_);
  signal_.wait(lock, [&] { return table_.empty(); });
}

void TimerService::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (heap_.empty()) {
      running_ = false;
      return;
    }
    const Entry top = heap_.top();
    auto it = table_.find(top.id);
    if (it == table_.end()) {
      heap_.pop();
      continue;
    }
    if (top.deadline > Clock::now()) {
      // schedule and cancel end this wait early; the loop then reads the top again, because an
      // earlier deadline may have arrived.
      signal_.wait_until(lock, top.deadline);
      continue;
    }
    heap_.pop();
    Job job = std::move(it->second);
    table_.erase(it);
    lock.unlock();
    run_job(job, reporter_);
    job = nullptr;
    lock.lock();
  }
}

}  // namespace brume::host
