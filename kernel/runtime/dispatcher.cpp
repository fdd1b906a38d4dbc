#include "kernel/runtime/dispatcher.h"

#include "kernel/base/cpus.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/foreign_post.h"
#include "kernel/runtime/job.h"
#include "kernel/runtime/own_stack_thread.h"
#include "kernel/runtime/task.h"
#include "kernel/runtime/watch.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <vector>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quill::runtime {

namespace {

thread_local ThreadInfo current_thread_info;

void NameThisThread(const std::string& name) {
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Maps the 1..10 scale onto nice values 19..-10 (monotonic). Raising above the default needs
// privileges; the request is then left at the default, which the scale allows.
void SetThisThreadPriority(int priority) {
#if defined(_WIN32)
  (void)priority;  // Windows threads keep the system's default priority
#else
  const int clamped = std::clamp(priority, kMinThreadPriority, kMaxThreadPriority);
  const int nice = clamped <= kNormalThreadPriority ? (kNormalThreadPriority - clamped) * 19 / 4
                                                    : -(clamped - kNormalThreadPriority) * 2;
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
#endif
}

// The work queued for a queue's workers, oldest first, in a ring that only grows. Its room is made
// with the queue, on the thread that makes it, instead of piece by piece by whichever thread pushes:
// a piece of a queue's storage left on the heap of a worker that has ended would keep that heap's
// pages resident for as long as the process lives.
class WorkRing {
 public:
  explicit WorkRing(size_t room) : slots_(std::max<size_t>(room, 1)) {}
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push_back(std::function<void()> work) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(work);
    ++size_;
  }
  std::function<void()> pop_front() {
    std::function<void()> work = std::exchange(slots_[head_], nullptr);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return work;
  }

 private:
  void Grow() {
    std::vector<std::function<void()>> grown(slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<std::function<void()>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Work queued for one or more worker threads, run in queue order. A worker that runs out of work
// watches the queue for a short while before it parks, so that work arriving soon after (the next
// request of a task that waits for this one's answer) costs neither side a system call: on a virtual
// machine the wake-up of a parked thread on an idle CPU costs tens of microseconds. At most two
// workers of a queue watch at a time and the others park at once: the second catches the piece that
// comes while the first is busy with one (with eight tasks submitting changes, a single watcher cost
// a tenth of their rate), more would only keep more CPUs busy. Past its first microseconds a watcher
// yields its CPU between looks, so that on a loaded machine a thread that is ready to run there (often
// the one whose answer it waits for) is not held off for the whole watch. A push notifies a parked
// worker only when there is more work than spinning workers to take it. The counts change under the
// lock, and a spinning worker looks again under the lock before it parks, so no work is left waiting
// while a worker sleeps.
//
// An elastic queue also decides how many workers there are. A push (or a worker taking work) asks its
// owner for one more when the queue holds more work than idle workers, fewer than the most run and no
// worker is still starting: a burst of short pieces that the running workers drain at once starts no
// thread per piece, while work that blocks keeps the chain of starts going until every piece has a
// worker. Parked workers are woken last-parked first, so steady light work keeps the same few warm and
// the others stay parked for the whole retirement period and end. So an idle process keeps no pool
// thread; when the last one ends, the allocator gives its free memory back to the system.
class WorkQueue {
 public:
  struct Elastic {
    size_t max_workers;
    std::chrono::milliseconds retire_after;
  };
  enum class Pushed { kRefused, kQueued, kQueuedStartAWorker };

  // The longest a worker spins for work before it parks (zero: it parks at once). Bounded, so an
  // idle process keeps no core busy.
  explicit WorkQueue(std::chrono::microseconds spin, std::optional<Elastic> elastic = std::nullopt)
      : spin_(spin), elastic_(elastic), work_(kQueueRoom) {
    parked_.reserve(elastic_ ? elastic_->max_workers : 1);  // made here, not by a worker that parks
  }

  // False once closed, with `work` left to the caller.
  bool Push(std::function<void()>& work) { return PushCounting(work) != Pushed::kRefused; }
  // As Push; kQueuedStartAWorker when the caller is to start one more worker (counted already).
  Pushed PushCounting(std::function<void()>& work) {
    std::lock_guard lock(mutex_);
    if (IsClosed()) return Pushed::kRefused;
    work_.push_back(std::move(work));
    queued_.store(work_.size(), std::memory_order_release);
    if (!parked_.empty() && work_.size() > spinning_) WakeLastParked();
    return ShouldStartAWorker() ? Pushed::kQueuedStartAWorker : Pushed::kQueued;
  }
  size_t LiveWorkers() const {
    std::lock_guard lock(mutex_);
    return live_;
  }
  // Takes no more work; the workers end once they have run what is queued.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    while (!parked_.empty()) WakeLastParked();
  }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // A worker thread's body: runs work until the queue is closed and drained (or, elastic, until the
  // worker retires). `start_another` is called when the queue wants one more worker (counted already).
  template <class StartAnother>
  void Serve(StartAnother start_another) {
    std::function<void()> next;
    bool first = true;
    while (true) {
      const Taken taken = Take(next, std::exchange(first, false));
      if (taken == Taken::kWorkAndStartAnother) start_another();
      if (taken == Taken::kNothingLastWorker) ReleaseFreeMemory();
      if (taken == Taken::kNothing || taken == Taken::kNothingLastWorker) return;
      next();
      next = nullptr;
    }
  }
  void Serve() {
    Serve([] {});
  }

 private:
  enum class Taken { kWork, kWorkAndStartAnother, kNothing, kNothingLastWorker };
  // A parked worker, woken by name so that the last one parked is the first woken.
  struct Parked {
    std::condition_variable wake;
    bool woken = false;
  };

  void WakeLastParked() {
    Parked* parked = parked_.back();
    parked_.pop_back();
    parked->woken = true;
    parked->wake.notify_one();
  }
  // Called under the lock; counts the worker to start.
  bool ShouldStartAWorker() {
    if (!elastic_ || IsClosed() || starting_ > 0 || live_ >= elastic_->max_workers) return false;
    if (work_.size() <= spinning_ + parked_.size()) return false;
    ++live_;
    ++starting_;
    return true;
  }
  static void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }

  Taken Take(std::function<void()>& next, bool first) {
    std::unique_lock lock(mutex_);
    if (first && elastic_) --starting_;
    if (work_.empty() && !IsClosed() && spin_.count() > 0 && spinning_ < kMostSpinning) {
      // A worker that another one beat to the work spins on for the rest of its time.
      const auto started = std::chrono::steady_clock::now();
      ++spinning_;
      bool seen;
      do {
        lock.unlock();
        seen = SpinForWork(started);
        lock.lock();
      } while (seen && work_.empty() && !IsClosed());
      --spinning_;
    }
    while (work_.empty() && !IsClosed()) {
      Parked parked;
      parked_.push_back(&parked);
      const auto woken = [&] { return parked.woken; };
      if (elastic_) {
        parked.wake.wait_for(lock, elastic_->retire_after, woken);
      } else {
        parked.wake.wait(lock, woken);
      }
      if (!parked.woken) {
        // Idle for the whole period: this worker retires, unless work came meanwhile.
        parked_.erase(std::find(parked_.begin(), parked_.end(), &parked));
        if (work_.empty() && !IsClosed()) return Retire();
      }
    }
    if (work_.empty()) {  // closed and drained
      return elastic_ ? Retire() : Taken::kNothing;
    }
    next = work_.pop_front();
    queued_.store(work_.size(), std::memory_order_relaxed);
    return ShouldStartAWorker() ? Taken::kWorkAndStartAnother : Taken::kWork;
  }
  Taken Retire() {
    --live_;
    return live_ == 0 && !IsClosed() ? Taken::kNothingLastWorker : Taken::kNothing;
  }
  // True when work (or the close) came before the spin that began at `started` ran out.
  bool SpinForWork(std::chrono::steady_clock::time_point started) const {
    return WatchFor(started, spin_, kWatchBeforeYield,
                    [this] { return queued_.load(std::memory_order_acquire) != 0 || IsClosed(); });
  }

  static constexpr size_t kMostSpinning = 2;
  // Room for the queued work made with the queue; a longer backlog grows it.
  static constexpr size_t kQueueRoom = 64;

  const std::chrono::microseconds spin_;
  const std::optional<Elastic> elastic_;
  size_t live_ = 0;      // elastic queues: workers started and not yet ended
  size_t starting_ = 0;  // elastic queues: workers started that have not yet asked for work
  mutable std::mutex mutex_;
  WorkRing work_;
  std::atomic<size_t> queued_{0};  // work_.size(), for spinning workers
  size_t spinning_ = 0;
  std::vector<Parked*> parked_;  // the last parked at the back
  std::atomic<bool> closed_{false};  // changed under the lock; read without it by spinning workers
};

// How long idle workers of the default pool and of single-thread dispatchers spin before they park.
// It covers the round trip of a request to another thread and its answer.
constexpr std::chrono::microseconds kIdleSpin{100};

// The pool whose work this thread serves, if any.
thread_local const WorkQueue* queue_served_here = nullptr;

// How long a pool worker stays parked without work before it ends.
constexpr std::chrono::milliseconds kIdleRetirement{10000};

// Joins, one after another, the threads the runtime lets end on their own (a dispatcher let go without
// a join, a pool let go from its own thread), so that no thread of the runtime is ever detached. With
// mingw-w64's thread library a thread detached once it has ended, while its exit still runs, has its
// record handed to the next thread started, which the ending one then tears down (seen as the reactor
// spinning for ever on its thread-local key lock). Never destroyed, like the reactor, and never
// keeps the process alive: exit ends it with the other threads.
class ThreadJoiner {
 public:
  static void JoinLater(std::function<void()> join) {
    static ThreadJoiner* joiner = new ThreadJoiner();
    {
      std::lock_guard lock(joiner->mutex_);
      joiner->joins_.push_back(std::move(join));
    }
    joiner->wake_.notify_one();
  }

 private:
  void Run() {
    NameThisThread("joiner");
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !joins_.empty(); });
      std::function<void()> join = std::move(joins_.front());
      joins_.pop_front();
      lock.unlock();
      join();
      join = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> joins_;
  std::thread thread_{[this] { Run(); }};
};

// The threads of one pool. A worker starts its siblings through it too, so it outlives the pool's
// dispatcher until every worker has been joined. The workers' records are made with the crew, on the
// thread that makes the pool, and reused: a worker that starts a sibling would otherwise leave the
// sibling's record on its own heap, where it outlasts the worker and keeps that heap's pages resident.
// For the same reason the threads are made by the runtime's reactor, which lasts: the C library
// allocates a thread's TLS vector on its maker's heap and keeps it while the thread's stack is cached.
class Crew : public std::enable_shared_from_this<Crew> {
 public:
  Crew(std::shared_ptr<WorkQueue> queue, std::string name, size_t most)
      : queue_(std::move(queue)), name_(std::move(name)), spare_(most + kSpareRecords) {}
  // Joins outside the lock: a worker may still be starting another one for work it took or pushed
  // just before the close (that one is joined in the next round).
  void JoinStarted() {
    std::lock_guard joining(join_mutex_);
    AwaitRequested();
    for (auto workers = TakeWorkers(); !workers.empty(); workers = TakeWorkers()) JoinAll(workers);
  }
  // One more worker, counted already by the queue: started on the reactor's thread.
  void RequestWorker() {
    if (Reactor().get_executor().running_in_this_thread()) return StartWorker();
    {
      std::lock_guard lock(workers_mutex_);
      ++requested_;
    }
    PostFromAnyThread(Reactor(), [crew = shared_from_this()] { crew->StartRequested(); });
  }

 private:
  struct Worker {
    OwnStackThread thread;
    std::atomic<bool> ended{false};  // written by the worker as it leaves, read once it has
  };
  // Room for workers that have retired but not yet ended while the most run.
  static constexpr size_t kSpareRecords = 2;

  // On the reactor's thread: the workers requested and not yet started (a join there starts them
  // itself, as the reactor cannot run their starts while it waits).
  void StartRequested() {
    while (true) {
      {
        std::lock_guard lock(workers_mutex_);
        if (requested_ == 0) return;
      }
      try {
        StartWorker();
      } catch (const std::system_error&) {
        // The limit on threads is reached: the pusher has gone on, so there is no one to tell.
      }
      std::lock_guard lock(workers_mutex_);
      --requested_;
      started_.notify_all();
    }
  }
  // Every requested worker has been started (so that the join sees it).
  void AwaitRequested() {
    if (Reactor().get_executor().running_in_this_thread()) return StartRequested();
    std::unique_lock lock(workers_mutex_);
    started_.wait(lock, [this] { return requested_ == 0; });
  }

  void StartWorker() {
    std::lock_guard lock(workers_mutex_);
    JoinRetired();
    if (spare_.empty()) spare_.emplace_back();  // more retired workers not yet ended than foreseen
    workers_.splice(workers_.end(), spare_, spare_.begin());
    Worker& worker = workers_.back();
    worker.ended.store(false, std::memory_order_relaxed);
    // The workers start with every signal blocked, so that asynchronous signals go to threads that
    // expect them. Windows has no asynchronous signals to block.
#if !defined(_WIN32)
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
#endif
    try {
      worker.thread = OwnStackThread([this, &ended = worker.ended] {
        current_thread_info = ThreadInfo{name_, kNormalThreadPriority, true};
        NameThisThread(name_);
        queue_served_here = queue_.get();
        queue_->Serve([this] { RequestWorker(); });
        ended.store(true, std::memory_order_release);
        // Joined by the reactor, so that its stack goes back now rather than when a worker next starts.
        PostFromAnyThread(Reactor(), [crew = shared_from_this()] { crew->JoinEnded(); });
      });
    } catch (...) {  // no thread: the record goes back unused and the caller learns why
#if !defined(_WIN32)
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
      spare_.splice(spare_.begin(), workers_, std::prev(workers_.end()));
      throw;
    }
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
  }

  void JoinEnded() {
    std::lock_guard lock(workers_mutex_);
    JoinRetired();
  }
  // Under workers_mutex_: joins the workers that have left their loop, so their records are reused.
  void JoinRetired() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      if (it->ended.load(std::memory_order_acquire) && !it->thread.IsCurrent()) {
        it->thread.Join();
        spare_.splice(spare_.end(), workers_, it);
      }
      it = next;
    }
  }
  std::list<Worker> TakeWorkers() {
    std::lock_guard lock(workers_mutex_);
    std::list<Worker> taken;
    taken.splice(taken.end(), workers_);
    return taken;
  }
  void JoinAll(std::list<Worker>& workers) {
    for (auto& worker : workers) {
      if (worker.thread.Joinable()) worker.thread.Join();
    }
    std::lock_guard lock(workers_mutex_);
    spare_.splice(spare_.end(), workers);
  }

  const std::shared_ptr<WorkQueue> queue_;
  const std::string name_;
  std::mutex join_mutex_;     // one joiner at a time
  std::mutex workers_mutex_;  // guards workers_ and spare_
  std::list<Worker> workers_;
  std::list<Worker> spare_;  // records of no thread, made up front
  size_t requested_ = 0;     // workers requested and not yet started
  std::condition_variable started_;
};

class PoolDispatcher final : public Dispatcher {
 public:
  PoolDispatcher(size_t threads, std::string name, std::chrono::microseconds spin,
                 std::chrono::milliseconds retire_after = kIdleRetirement)
      : queue_(std::make_shared<WorkQueue>(spin, WorkQueue::Elastic{threads, retire_after})),
        name_(std::move(name)),
        crew_(std::make_shared<Crew>(queue_, name_, threads)) {}
  ~PoolDispatcher() override {
    queue_->Close();
    if (RunningHere()) {
      // The last reference went away in a task on one of the pool's own threads, which cannot join
      // itself: another thread joins the pool once that task has returned.
      ThreadJoiner::JoinLater([crew = crew_] { crew->JoinStarted(); });
    } else {
      crew_->JoinStarted();
    }
  }
  // Stops taking work and waits until the queued work has run and the threads have ended. Work that
  // is queued runs (a stop would drop the resumptions in it). False on a thread of the pool itself.
  bool Join() {
    queue_->Close();
    if (RunningHere()) return false;
    crew_->JoinStarted();
    return true;
  }
  void Dispatch(std::function<void()> work) override {
    if (!TryDispatch(work)) throw util::IllegalStateException("Dispatcher " + name_ + " has been joined");
  }
  bool TryDispatch(std::function<void()>& work) override {
    const WorkQueue::Pushed pushed = queue_->PushCounting(work);
    if (pushed == WorkQueue::Pushed::kQueuedStartAWorker) crew_->RequestWorker();
    return pushed != WorkQueue::Pushed::kRefused;
  }
  std::string Name() const override { return name_; }
  size_t LiveWorkers() const { return queue_->LiveWorkers(); }

 private:
  bool RunningHere() const { return queue_served_here == queue_.get(); }

  std::shared_ptr<WorkQueue> queue_;
  std::string name_;
  std::shared_ptr<Crew> crew_;
};

// The unconfined dispatcher's queue of nested work, kept per thread so that a dispatch on a warm thread
// allocates nothing.
struct NestedWork {
  bool running = false;
  std::vector<std::function<void()>> queue;
};
thread_local NestedWork nested_work;

void RunCatching(std::function<void()>& work, std::exception_ptr& failure) {
  try {
    work();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

class UnconfinedDispatcher final : public Dispatcher {
 public:
  void Dispatch(std::function<void()> work) override { dispatchers::RunUnconfined(std::move(work)); }
  std::string Name() const override { return "Unconfined"; }
};

struct ReactorThread {
  boost::asio::io_context context{1};  // run by one thread: no locking for its own posts
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] {
    NameThisThread("reactor");
    current_thread_info = ThreadInfo{"reactor", kNormalThreadPriority, true};
    context.run();
  }};
  ~ReactorThread() {
    guard.reset();
    context.stop();
    thread.join();
  }
};

}  // namespace

boost::asio::io_context& Reactor() {
  static ReactorThread* reactor = new ReactorThread();  // never destroyed: timers may fire during exit
  return reactor->context;
}

void Dispatcher::StartTimer(Duration delay, const TimerNodePtr& timer) {
  // Armed on the reactor's thread: the reactor's queue of timers grows there, not on the heap of a
  // pool worker that may end while the queue lives on. A stop posted later runs after the start.
  PostFromAnyThread(Reactor(), [timer, delay] {
    timer->reactor_timer_.emplace(Reactor(), delay);
    timer->reactor_timer_->async_wait([timer](const boost::system::error_code& error) {
      if (!error) timer->OnTimer();
    });
  });
}

void Dispatcher::StopTimer(const TimerNodePtr& timer) {
  // A timer object is only touched by one thread at a time: the reactor's, once started.
  PostFromAnyThread(Reactor(), [timer] { timer->reactor_timer_->cancel(); });
}

// The default and blocking pools, joined in that order at process exit (the default pool's tasks may
// still be waiting for blocking work, which then resumes them on its own thread, cancelled).
class ProcessPools {
 public:
  static ProcessPools& Get() {
    static ProcessPools pools;
    return pools;
  }
  std::shared_ptr<PoolDispatcher> Default() {
    Make();
    return default_;
  }
  std::shared_ptr<PoolDispatcher> Blocking() {
    Make();
    return blocking_;
  }
  ~ProcessPools() {
    JoinAll();
    gone.store(true);
  }
  // Set once the pools have been joined and freed at exit (a constant-initialised flag outlives them).
  static constinit inline std::atomic<bool> gone{false};
  // Both at once, on the thread that first asks for either (they start no thread before work comes),
  // so that the blocking pool's bookkeeping is not made by a worker of the default pool.
  void Make() {
    std::call_once(made_, [this] {
      default_ = std::make_shared<PoolDispatcher>(std::max<size_t>(2, quill::util::AffinityCpuCount()), "default-pool",
                                                  kIdleSpin);
      // Its work blocks, so its idle workers park at once.
      blocking_ = std::make_shared<PoolDispatcher>(64, "blocking-pool", std::chrono::microseconds(0));
    });
  }
  void JoinAll() {
    for (auto* pool : {&default_, &blocking_}) {
      // A pool whose own thread ends the process cannot be joined; it is then left running (and
      // stays the process's pool for whatever still asks for it).
      if (*pool && !(*pool)->Join()) new std::shared_ptr<PoolDispatcher>(*pool);
    }
  }

 private:
  std::once_flag made_;
  std::shared_ptr<PoolDispatcher> default_, blocking_;
};

namespace dispatchers {

DispatcherPtr Default() { return ProcessPools::Get().Default(); }

DispatcherPtr Blocking() { return ProcessPools::Get().Blocking(); }

void JoinProcessPools() {
  if (!ProcessPools::gone.load()) ProcessPools::Get().JoinAll();
}

void RunUnconfined(std::function<void()> work) {
  NestedWork& nested = nested_work;
  if (nested.running) {
    nested.queue.push_back(std::move(work));
    return;
  }
  nested.running = true;
  // A piece that throws does not cost the others their turn (they are resumptions); the first failure
  // is rethrown once all have run.
  std::exception_ptr failure;
  RunCatching(work, failure);
  // Indexed, as running work may queue more (and grow the vector).
  for (size_t i = 0; i < nested.queue.size(); ++i) {
    auto next = std::move(nested.queue[i]);
    RunCatching(next, failure);
  }
  nested.queue.clear();
  nested.running = false;
  if (failure) std::rethrow_exception(failure);
}

DispatcherPtr Unconfined() {
  static DispatcherPtr* unconfined = new DispatcherPtr(std::make_shared<UnconfinedDispatcher>());
  return *unconfined;
}

}  // namespace dispatchers

DispatcherPtr MakeThreadPool(size_t threads, std::string name, std::chrono::milliseconds retire_after) {
  return std::make_shared<PoolDispatcher>(std::max<size_t>(threads, 1), std::move(name), kIdleSpin, retire_after);
}

DispatcherPtr MakeThreadPool(size_t threads, std::string name) { return MakeThreadPool(threads, std::move(name), kIdleRetirement); }

size_t LiveWorkersOf(const Dispatcher& pool) {
  const auto* made = dynamic_cast<const PoolDispatcher*>(&pool);
  return made ? made->LiveWorkers() : 0;
}

ThreadInfo CurrentThreadInfo() {
  ThreadInfo info = current_thread_info;
  if (info.name.empty()) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    info.name = name;
  }
  return info;
}

struct SingleThreadDispatcher::Queue : WorkQueue {
  Queue() : WorkQueue(kIdleSpin) {}
};

std::shared_ptr<SingleThreadDispatcher> SingleThreadDispatcher::Create(std::string name, int priority) {
  auto queue = std::make_shared<Queue>();
  std::thread thread([queue, name, priority] {
    current_thread_info = ThreadInfo{name, std::clamp(priority, kMinThreadPriority, kMaxThreadPriority), true};
    NameThisThread(name);
    SetThisThreadPriority(priority);
    queue->Serve();
  });
  return std::shared_ptr<SingleThreadDispatcher>(
      new SingleThreadDispatcher(std::move(name), std::move(queue), std::move(thread)));
}

SingleThreadDispatcher::SingleThreadDispatcher(std::string name, std::shared_ptr<Queue> queue, std::thread thread)
    : name_(std::move(name)), queue_(std::move(queue)), thread_(std::move(thread)) {}

SingleThreadDispatcher::~SingleThreadDispatcher() {
  Shutdown();
  if (thread_.joinable()) ThreadJoiner::JoinLater([thread = std::make_shared<std::thread>(std::move(thread_))] { thread->join(); });
}

void SingleThreadDispatcher::Join() {
  Shutdown();
  std::lock_guard lock(thread_mutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw util::IllegalStateException("Dispatcher " + name_ + " cannot join its own thread");
  }
  thread_.join();
}

void SingleThreadDispatcher::Dispatch(std::function<void()> work) {
  if (!TryDispatch(work)) throw util::IllegalStateException("Dispatcher " + name_ + " has been shut down");
}

bool SingleThreadDispatcher::TryDispatch(std::function<void()>& work) { return queue_->Push(work); }

void SingleThreadDispatcher::Shutdown() { queue_->Close(); }

bool SingleThreadDispatcher::IsShutdown() const { return queue_->IsClosed(); }

void TestDispatcher::Dispatch(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

void TestDispatcher::StartTimer(Duration delay, const TimerNodePtr& timer) {
  std::lock_guard lock(mutex_);
  timer->due_ = now_ + std::max(delay, Duration::zero());
  timers_.emplace(timer->due_, timer);
}

void TestDispatcher::StopTimer(const TimerNodePtr& timer) {
  TimerNodePtr dropped;
  std::lock_guard lock(mutex_);
  auto [begin, end] = timers_.equal_range(timer->due_);
  for (auto it = begin; it != end; ++it) {
    if (it->second == timer) {
      dropped = std::move(it->second);
      timers_.erase(it);
      return;
    }
  }
}

bool TestDispatcher::RunOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  work();
  return true;
}

bool TestDispatcher::FireNextTimer(Duration limit) {
  TimerNodePtr fire;
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty() || timers_.begin()->first > limit) return false;
    auto it = timers_.begin();
    now_ = std::max(now_, it->first);
    fire = std::move(it->second);
    timers_.erase(it);
  }
  fire->OnTimer();
  return true;
}

size_t TestDispatcher::RunCurrent() {
  size_t ran = 0;
  while (RunOne()) ++ran;
  return ran;
}

size_t TestDispatcher::RunUntilIdle() {
  size_t ran = 0;
  while (true) {
    ran += RunCurrent();
    if (!FireNextTimer(Duration::max())) return ran;
  }
}

void TestDispatcher::AdvanceTimeBy(Duration delay) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + delay;
  }
  while (true) {
    RunCurrent();
    if (!FireNextTimer(target)) break;
  }
  std::lock_guard lock(mutex_);
  now_ = std::max(now_, target);
}

Duration TestDispatcher::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool TestDispatcher::HasPendingWork() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty() || !timers_.empty();
}

void BlockingEventLoop::Dispatch(std::function<void()> work) {
  if (!TryDispatch(work)) throw util::IllegalStateException("The event loop of RunBlocking has ended");
}

namespace {
// The event loop whose RunUntil runs on this thread, if any.
thread_local BlockingEventLoop* loop_running_here = nullptr;
}  // namespace

bool BlockingEventLoop::TryDispatch(std::function<void()>& work) {
  if (loop_running_here == this) {
    own_thread_queue_.push_back(std::move(work));  // the loop's own thread: no lock, no wake-up
    return true;
  }
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(work));
  wake_.notify_one();
  return true;
}

void BlockingEventLoop::Wake() {
  std::lock_guard lock(mutex_);
  wake_.notify_one();
}

void BlockingEventLoop::RunUntil(const std::function<bool()>& done) {
  struct Running {
    BlockingEventLoop* outer;
    explicit Running(BlockingEventLoop* loop) : outer(std::exchange(loop_running_here, loop)) {}
    ~Running() { loop_running_here = outer; }
  } running(this);
  // Swapped with their queues, so none of them allocates once grown.
  std::vector<std::function<void()>> batch;
  std::vector<std::function<void()>> own_batch;
  const auto run = [](std::vector<std::function<void()>>& work) {
    for (auto& w : work) {
      w();
      w = nullptr;
    }
    work.clear();
  };
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && own_thread_queue_.empty()) {
        wake_.wait(lock, [&] { return !queue_.empty() || done(); });
        if (queue_.empty()) {
          ended_ = true;  // later work for tasks that escaped the loop goes elsewhere (see ResumeIn)
          return;
        }
      }
      batch.swap(queue_);
    }
    run(batch);
    // Work queued from this thread, one round at a time so that other threads' work gets its turn.
    own_batch.swap(own_thread_queue_);
    run(own_batch);
  }
}

void ResumeHere(const Context& context, std::coroutine_handle<> handle) {
  if (!context.HasThreadElements()) {
    handle.resume();
    return;
  }
  ThreadContextScope scope(context);
  handle.resume();
}

void detail::ArriveAtEagerEnd(EagerMeeting& meeting) noexcept {
  if (meeting.state.exchange(EagerMeeting::kDone, std::memory_order_acq_rel) != EagerMeeting::kWaiting) return;
  ResumeIn(*meeting.awaiter_context, meeting.awaiter);
}

void ResumeIn(const Context& context, std::coroutine_handle<> handle) {
  Dispatcher* dispatcher = context.dispatcher();
  DispatcherPtr fallback_owner;
  if (!dispatcher) {
    fallback_owner = dispatchers::Default();
    dispatcher = fallback_owner.get();
  }
  // The context lives in the task's frame, which stays alive while the task is suspended.
  std::function<void()> resume = [&context, handle] { ResumeHere(context, handle); };
  if (dispatcher->TryDispatch(resume)) return;
  if (Job* job = context.job()) {
    job->Cancel("Dispatcher " + dispatcher->Name() + " no longer runs work");
  }
  dispatchers::Unconfined()->Dispatch(std::move(resume));
}

}  // namespace quill::runtime
