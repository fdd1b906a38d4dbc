#include "ombrix/entry/lifecycle/agent_runtime.h"

#include "kernel/base/cpus.h"
#include "kernel/base/errors.h"
#include "ombrix/entry/lifecycle/process_exit.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ombrix::lifecycle {
namespace {

std::atomic<AgentRuntime*> current_runtime{nullptr};

// The CPU limit of a control-group quota, if one is set.
std::optional<size_t> CgroupCpuLimit() {
  std::ifstream v2("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (v2 >> quota >> period) {
    if (quota == "max" || period <= 0) return std::nullopt;
    return static_cast<size_t>(std::max(1.0, std::ceil(std::stod(quota) / period)));
  }
  std::ifstream quota_v1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream period_v1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double q = -1;
  if (quota_v1 >> q && period_v1 >> period && q > 0 && period > 0) {
    return static_cast<size_t>(std::max(1.0, std::ceil(q / period)));
  }
  return std::nullopt;
}

}  // namespace

size_t AvailableParallelism() {
  size_t cpus = quill::util::AffinityCpuCount();
  if (const auto limit = CgroupCpuLimit()) cpus = std::min(cpus, *limit);
  return std::max<size_t>(1, cpus);
}

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_ended;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
  size_t max_threads;
  std::chrono::milliseconds keep_alive;
};

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { Shutdown(); }

void BlockingPool::Submit(std::function<void()> work) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(work));
  if (state_->idle > 0 || state_->threads >= state_->max_threads) {
    state_->work_ready.notify_one();
    return;
  }
  ++state_->threads;
  std::thread([state = state_] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (!state->queue.empty()) {
        auto next = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        next();
        lock.lock();
        continue;
      }
      if (state->stopping) break;
      ++state->idle;
      const bool woken = state->work_ready.wait_for(lock, state->keep_alive,
                                                    [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;
    }
    if (--state->threads == 0) state->all_ended.notify_all();
  }).detach();
}

void BlockingPool::Shutdown() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->work_ready.notify_all();
  // Work dropped unrun is destroyed outside the lock: what it holds may, as it goes, submit work of
  // its own (which is refused).
  lock.unlock();
  dropped.clear();
  lock.lock();
  state_->all_ended.wait(lock, [&] { return state_->threads == 0; });
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

namespace {

// The failure of an aborted operation, also when a group of operations (the awaitable operators)
// reports it among several.
bool IsCancellation(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // A channel's operations end with channel_cancelled where others end with operation_aborted.
    return e.code() == boost::asio::error::operation_aborted ||
           e.code() == boost::asio::experimental::error::channel_cancelled;
  } catch (const boost::asio::multiple_exceptions& e) {
    return IsCancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

}  // namespace

struct TaskHandle::State {
  explicit State(const boost::asio::any_io_executor& executor) : strand(boost::asio::make_strand(executor)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> finished{false};
};

void TaskHandle::Cancel() {
  if (!state_) return;
  auto state = std::move(state_);
  if (state->finished) return;
  boost::asio::post(state->strand, [state] {
    if (!state->finished) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished; }

TaskHandle SpawnCancellable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(executor);
  auto& state = handle.state_;
  boost::asio::co_spawn(InCurrentSpan(state->strand), std::move(task),
                        boost::asio::bind_cancellation_slot(
                            state->signal.slot(), [state = state](std::exception_ptr failure) {
                              state->finished = true;
                              if (failure && !IsCancellation(failure)) PanicOnFailure(failure);
                            }));
  return handle;
}

void Spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(InCurrentSpan(AgentRuntime::Current().workers()), std::move(task), PanicOnFailure);
}

void PanicOnFailure(std::exception_ptr failure) {
  if (failure) Panic(quill::util::MessageOf(failure));
}

AgentRuntime::AgentRuntime(size_t workers) : workers_(static_cast<int>(workers)) {
  work_.emplace(workers_.get_executor());
  try {
    // The drivers (readiness, timers) are built now rather than on first use, so that a process
    // without descriptors to spare fails here, before any of its work has started.
    boost::asio::steady_timer main_driver(main_);
    boost::asio::steady_timer worker_driver(workers_);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { workers_.run(); });
  } catch (const std::exception& e) {
    work_.reset();
    workers_.stop();
    for (auto& t : threads_) t.join();
    throw quill::util::Error(std::string("Failed building the Runtime: ") + e.what());
  }
  AgentRuntime* expected = nullptr;
  current_runtime.compare_exchange_strong(expected, this);
}

AgentRuntime::~AgentRuntime() {
  Shutdown();
  AgentRuntime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

AgentRuntime* AgentRuntime::Running() { return current_runtime.load(); }

AgentRuntime& AgentRuntime::Current() {
  AgentRuntime* runtime = current_runtime.load();
  if (!runtime) Panic("no agent runtime is running");
  return *runtime;
}

boost::asio::any_io_executor AgentRuntime::workers() { return workers_.get_executor(); }

void AgentRuntime::BlockOn(boost::asio::awaitable<void> main_task) {
  main_.restart();
  bool done = false;
  boost::asio::co_spawn(main_, std::move(main_task), [&done](std::exception_ptr failure) {
    done = true;
    PanicOnFailure(failure);
  });
  while (!done && main_.run_one() > 0) {
  }
}

void AgentRuntime::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  blocking_.Shutdown();
}

}  // namespace ombrix::lifecycle
