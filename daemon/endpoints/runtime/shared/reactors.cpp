#include "daemon/endpoints/runtime/shared/reactors.h"

#include "applib/logger/logger.h"
#include "applib/os/program_pages.h"
#include "kernel/base/allocator_settings.h"
#include "kernel/base/cpus.h"
#include "kernel/runtime/foreign_post.h"
#include "kernel/runtime/own_stack_thread.h"
#include "kernel/runtime/watch.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace app::daemon::endpoints::runtime::shared {

namespace asio = boost::asio;

namespace {

class ReactorDispatcherImpl final : public quill::runtime::Dispatcher {
 public:
  ReactorDispatcherImpl(asio::io_context& reactor, std::string name) : reactor_(reactor), name_(std::move(name)) {}

  void Dispatch(std::function<void()> work) override {
    if (reactor_.get_executor().running_in_this_thread()) {
      quill::runtime::dispatchers::RunUnconfined(std::move(work));
    } else {
      quill::runtime::PostFromAnyThread(reactor_, std::move(work));
    }
  }
  std::string Name() const override { return name_; }

 private:
  asio::io_context& reactor_;
  std::string name_;
};

// A reactor serves many connections. Up to one per CPU: a small answer costs its client about half
// the CPU time it costs the server (5 and 10 us), so reactors on half the CPUs, all of them busy,
// would leave close to a third of the CPUs idle.
constexpr std::size_t kMaxConnectionReactors = 16;

// As long as the pools keep an idle worker.
constexpr std::chrono::milliseconds kReactorIdlePeriod{10000};

// After running its work a reactor watches its sockets for a moment before it sleeps in the poller: a
// keep-alive client's next request mostly comes within tens of microseconds, and on a virtual machine
// the wake-up of a sleeping thread costs about as much. One reactor watches at a time, so that many
// busy connections do not take the CPUs that their clients (and the other reactors) need.
constexpr std::chrono::microseconds kReactorWatch{50};
std::atomic<bool> aReactorWatches{false};

// Runs the reactor's work until it is stopped or has none left, as io_context::run does.
void RunWatching(asio::io_context& context) {
  while (context.run_one() > 0) {
    if (aReactorWatches.exchange(true, std::memory_order_acquire)) continue;
    struct Leave {
      ~Leave() { aReactorWatches.store(false, std::memory_order_release); }
    } leave;
    const auto ranSome = [&context] { return context.poll() > 0; };
    while (quill::runtime::WatchFor(std::chrono::steady_clock::now(), kReactorWatch,
                                    quill::runtime::kWatchBeforeYield, ranSome)) {
    }
  }
}

}  // namespace

namespace detail {

struct ConnectionReactorThread {
  explicit ConnectionReactorThread(std::size_t index)
      : dispatcher(MakeReactorDispatcher(context, "connection-reactor-" + std::to_string(index))),
        thread([this, index] {
          const std::string name = "conn-reactor-" + std::to_string(index);  // at most 15 characters
          pthread_setname_np(pthread_self(), name.c_str());
          RunWatching(context);
          // No one else refers to a retired reactor: the runtime's reactor, which made it, joins its
          // thread (which gives the stack back) and ends it.
          if (retired) quill::runtime::PostFromAnyThread(quill::runtime::Reactor(), [this] {
            thread.Join();
            delete this;
          });
        }) {}
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  asio::steady_timer idleTimer{context};
  // The reactor's own; a lease hands out a counted alias of it.
  quill::runtime::DispatcherPtr dispatcher;
  std::atomic<std::size_t> connections{0};
  // Under the registry's mutex: the leases and the copies of their dispatchers alive, and since when
  // there are none.
  std::size_t users = 0;
  std::chrono::steady_clock::time_point idleSince;
  bool retired = false;  // set on the reactor's thread, read there
  quill::runtime::OwnStackThread thread;
};

class ConnectionReactorRegistry {
 public:
  ConnectionReactorRegistry(std::size_t limit, std::chrono::milliseconds idlePeriod, std::function<bool()> whenIdle)
      : limit_(std::clamp<std::size_t>(limit, 1, kMaxConnectionReactors)), idlePeriod_(idlePeriod), whenIdle_(std::move(whenIdle)) {}

  ~ConnectionReactorRegistry() {
    std::array<std::unique_ptr<ConnectionReactorThread>, kMaxConnectionReactors> reactors;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      reactors.swap(reactors_);
    }
    for (auto& reactor : reactors) {
      if (!reactor) continue;
      quill::runtime::PostFromAnyThread(reactor->context, [&reactor = *reactor] { reactor.idleTimer.cancel(); });
      reactor->guard.reset();
      reactor->thread.Join();
    }
  }

  ConnectionReactor take() {
    ConnectionReactorThread* least = nullptr;
    {
      std::unique_lock lock(mutex_);
      while (true) {
        least = leastBusy();
        if ((!least || least->connections.load(std::memory_order_relaxed) > 0) && running_.load(std::memory_order_relaxed) < limit_) {
          least = start(lock);
          break;
        }
        if (least) break;
        placed_.wait(lock);  // every place is held for a reactor being made
      }
      least->connections.fetch_add(1, std::memory_order_relaxed);
      ++least->users;
    }
    try {
      return ConnectionReactor(*least, countedDispatcher(*least));
    } catch (...) {  // out of memory: the connection has no place, and its user went with the dispatcher
      least->connections.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }

  std::size_t limit() const { return limit_; }
  std::size_t running() const { return running_.load(std::memory_order_relaxed); }

  void awaitRunningAtMost(std::size_t count) const {
    std::unique_lock lock(mutex_);
    retired_.wait(lock, [&] { return running_.load(std::memory_order_relaxed) <= count; });
  }

 private:
  // Under the mutex: the running reactor with the fewest connections, if any.
  ConnectionReactorThread* leastBusy() const {
    ConnectionReactorThread* least = nullptr;
    for (const auto& reactor : reactors_) {
      if (reactor && (!least || reactor->connections.load(std::memory_order_relaxed) < least->connections.load(std::memory_order_relaxed))) {
        least = reactor.get();
      }
    }
    return least;
  }

  // Under the mutex, with fewer than the limit running: a reactor in the first free place. Its state
  // and thread are made by the runtime's reactor, which lasts, and not by the caller (a pool worker,
  // mostly): what a thread allocates stays on its heap, where it would keep the pages of a worker that
  // has ended resident, and the C library keeps a thread's TLS vector, made on its maker's heap, with
  // the thread's cached stack. The lock is let go meanwhile: the runtime's reactor may be letting go
  // of a dispatcher, which takes it. The place is held for the new reactor until it is in.
  ConnectionReactorThread* start(std::unique_lock<std::mutex>& lock) {
    const auto slot = std::find_if(reactors_.begin(), reactors_.begin() + limit_,
                                   [&](const auto& reactor) { return !reactor && !starting_[&reactor - reactors_.data()]; });
    const auto index = static_cast<std::size_t>(slot - reactors_.begin());
    starting_[index] = true;
    running_.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<ConnectionReactorThread> made;
    lock.unlock();
    std::exception_ptr failure;
    try {
      made = onTheRuntimeReactor([index] { return madeWithSignalsBlocked(index); });
    } catch (...) {
      // No cancellation is rethrown first: this runs on a plain thread, not in a coroutine. Whatever failed
      // (no thread, no memory) goes back to the caller below.
      failure = std::current_exception();
    }
    lock.lock();
    starting_[index] = false;
    placed_.notify_all();
    if (failure) {
      running_.fetch_sub(1, std::memory_order_relaxed);
      std::rethrow_exception(failure);
    }
    *slot = std::move(made);
    return slot->get();
  }

  // A reactor whose thread starts with every signal blocked, as the pools' workers that made it before
  // had them, so that asynchronous signals go to threads that expect them. Windows has no asynchronous
  // signals to block.
  static std::unique_ptr<ConnectionReactorThread> madeWithSignalsBlocked(std::size_t index) {
#if defined(_WIN32)
    return std::make_unique<ConnectionReactorThread>(index);
#else
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    struct Restore {
      sigset_t mask;
      ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::make_unique<ConnectionReactorThread>(index);
#endif
  }

  // Runs `make` on the runtime's reactor thread and gives what it made (or threw).
  template <class F>
  static auto onTheRuntimeReactor(F make) -> decltype(make()) {
    asio::io_context& reactor = quill::runtime::Reactor();
    if (reactor.get_executor().running_in_this_thread()) return make();
    auto made = std::make_shared<std::promise<decltype(make())>>();
    auto result = made->get_future();
    quill::runtime::PostFromAnyThread(reactor, [made, make = std::move(make)] {
      try {
        made->set_value(make());
      } catch (...) {
        // A posted handler, not a coroutine: no cancellation to rethrow; the caller rethrows this failure.
        made->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  // The reactor's dispatcher, counted as a user of the reactor until its last copy goes.
  quill::runtime::DispatcherPtr countedDispatcher(ConnectionReactorThread& reactor) {
    return quill::runtime::DispatcherPtr(reactor.dispatcher.get(), [this, &reactor](quill::runtime::Dispatcher*) { userGone(reactor); });
  }

  void userGone(ConnectionReactorThread& reactor) {
    std::lock_guard lock(mutex_);
    if (--reactor.users > 0 || closing_) return;
    reactor.idleSince = std::chrono::steady_clock::now();
    quill::runtime::PostFromAnyThread(reactor.context, [this, &reactor] { armIdleTimer(reactor); });
  }

  // On the reactor's thread; a later arming replaces an earlier one.
  void armIdleTimer(ConnectionReactorThread& reactor) {
    if (reactor.retired) return;
    reactor.idleTimer.expires_after(idlePeriod_);
    reactor.idleTimer.async_wait([this, &reactor](const boost::system::error_code& error) {
      if (!error) retireIfIdle(reactor);
    });
  }

  // On the reactor's thread: it ends once this returns when nothing has used it for the idle period
  // and another one runs; the last one stays, and the whole set is idle.
  void retireIfIdle(ConnectionReactorThread& reactor) {
    {
      std::lock_guard lock(mutex_);
      if (closing_ || reactor.users > 0 || std::chrono::steady_clock::now() - reactor.idleSince < idlePeriod_) return;
      if (running_.load(std::memory_order_relaxed) > 1) {
        retire(reactor);
        return;
      }
    }
    if (whenIdle_ && !whenIdle_()) armIdleTimer(reactor);  // asked again after another period
  }

  // Under the mutex, on the reactor's thread.
  void retire(ConnectionReactorThread& reactor) {
    const auto slot = std::find_if(reactors_.begin(), reactors_.end(), [&](const auto& r) { return r.get() == &reactor; });
    if (slot == reactors_.end()) return;
    slot->release();
    running_.fetch_sub(1, std::memory_order_relaxed);
    reactor.retired = true;
    reactor.guard.reset();
    retired_.notify_all();  // under the mutex: the registry may go as soon as it is released
  }

  const std::size_t limit_;
  const std::chrono::milliseconds idlePeriod_;
  const std::function<bool()> whenIdle_;
  mutable std::mutex mutex_;
  mutable std::condition_variable retired_;
  std::condition_variable placed_;  // a reactor being made is in its place, or its making failed
  bool closing_ = false;
  std::array<std::unique_ptr<ConnectionReactorThread>, kMaxConnectionReactors> reactors_;
  std::array<bool, kMaxConnectionReactors> starting_{};  // places held for reactors being made
  std::atomic<std::size_t> running_{0};
};

}  // namespace detail

quill::runtime::DispatcherPtr MakeReactorDispatcher(asio::io_context& reactor, std::string name) {
  return std::make_shared<ReactorDispatcherImpl>(reactor, std::move(name));
}

void ConnectionReactor::release() noexcept {
  if (auto* reactor = std::exchange(reactor_, nullptr)) reactor->connections.fetch_sub(1, std::memory_order_relaxed);
}

asio::io_context& ConnectionReactor::context() const { return reactor_->context; }

ConnectionReactors::ConnectionReactors(std::size_t limit, std::chrono::milliseconds idlePeriod, std::function<bool()> whenIdle)
    : registry_(std::make_unique<detail::ConnectionReactorRegistry>(limit, idlePeriod, std::move(whenIdle))) {}

ConnectionReactors::~ConnectionReactors() = default;

ConnectionReactor ConnectionReactors::next() { return registry_->take(); }

std::size_t ConnectionReactors::limit() const { return registry_->limit(); }

std::size_t ConnectionReactors::running() const { return registry_->running(); }

void ConnectionReactors::awaitRunningAtMost(std::size_t count) const { registry_->awaitRunningAtMost(count); }

namespace {

// Gives back the program pages and the free memory of the threads that stay, once the pools have no
// worker left either: their work would map back the pages at once.
bool ReleaseIdleMemoryWhenThePoolsRest() {
  namespace dispatchers = quill::runtime::dispatchers;
  if (quill::runtime::LiveWorkersOf(*dispatchers::Default()) > 0 || quill::runtime::LiveWorkersOf(*dispatchers::Blocking()) > 0) return false;
  static const auto log = app::logger::taggedLogger("connection-reactors");
  // The threads that stay have freed what the burst allocated on them, and keep it until they next
  // allocate.
  if (const auto releaseFreePages = quill::util::releaseThreadFreePages) {
    releaseFreePages();
    quill::runtime::PostFromAnyThread(quill::runtime::Reactor(), [releaseFreePages] { releaseFreePages(); });
  }
  const std::size_t released = app::os::releaseUnwrittenProgramPages();
  log->info("Idle: gave back " + std::to_string(released / 1024) + " KiB of program pages");
  return true;
}

ConnectionReactors& TheReactors() {
  // Never destroyed: connections may still end during exit. One reactor per CPU the process may run
  // on: more would only take turns on them.
  static auto* reactors =
      new ConnectionReactors(quill::util::AffinityCpuCount(), kReactorIdlePeriod, ReleaseIdleMemoryWhenThePoolsRest);
  return *reactors;
}

}  // namespace

ConnectionReactor NextConnectionReactor() { return TheReactors().next(); }

std::size_t ConnectionReactorLimit() { return TheReactors().limit(); }

std::size_t ConnectionReactorCount() { return TheReactors().running(); }

}  // namespace app::daemon::endpoints::runtime::shared
