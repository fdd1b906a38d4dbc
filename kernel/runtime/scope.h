#pragma once
// Scopes, launching, deferred results, scoped blocks (CoroutineScope, SupervisorScope, WithContext,
// WithTimeout), Delay, Yield, Join and RunBlocking.

#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/job.h"
#include "kernel/runtime/suspension.h"
#include "kernel/runtime/task.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace quill::runtime {

class Scope;
template <class T>
class Deferred;

enum class Start {
  kDefault,       // scheduled on the dispatcher
  kUndispatched,  // runs in the calling thread until its first suspension
  kLazy,          // runs when started (Job::Start) or joined
};

// scope.Launch(body, Start::kLazy), scope.Launch(body, Context(name)), or both.
struct LaunchOptions {
  LaunchOptions() = default;
  LaunchOptions(Start s) : start(s) {}  // NOLINT: implicit on purpose
  LaunchOptions(Context c, Start s = Start::kDefault) : context(std::move(c)), start(s) {}  // NOLINT
  Context context;  // added to the scope's context (a dispatcher, a TaskName, other elements)
  Start start = Start::kDefault;
};

namespace detail {

// The body's task; a scope over `context` is made only for a body that takes one.
template <class F>
decltype(auto) InvokeBody(F& body, const Context& context);
template <class F>
decltype(auto) InvokeBody(F& body, const Scope& scope);

}  // namespace detail

// The task type a body makes: a Task itself, or a callable of (Scope) or () returning a Task.
template <class F>
using BodyTaskOf = std::remove_cvref_t<decltype(detail::InvokeBody(std::declval<F&>(), std::declval<const Context&>()))>;
template <class F>
using BodyResultOf = typename BodyTaskOf<F>::value_type;

// A context in which tasks are started. The scope's job (if any) is the parent of every task it
// launches; a scope without a job launches root tasks.
class Scope {
 public:
  Scope() = default;
  explicit Scope(Context context) : context_(std::move(context)) {}

  const Context& context() const { return context_; }
  JobPtr job() const { return context_.job_ptr(); }
  bool IsActive() const {
    Job* job = context_.job();
    return !job || job->IsActive();
  }

  // Starts `body` as a child task. Its failure fails this scope (or goes to the exception handler
  // under a supervising scope).
  template <class F>
  JobPtr Launch(F&& body, LaunchOptions options = {}) const;

  // Starts `body` as a child task whose value (or failure) is kept for its awaiters. Its failure
  // also fails a failing parent.
  template <class F>
  Deferred<BodyResultOf<std::decay_t<F>>> Async(F&& body, LaunchOptions options = {}) const;

 private:
  Context context_;
};

template <class F>
decltype(auto) detail::InvokeBody(F& body, const Context& context) {
  if constexpr (IsTask<std::remove_cvref_t<F>>::value) {
    return std::move(body);
  } else if constexpr (std::is_invocable_v<F&, Scope>) {
    return body(Scope(context));
  } else {
    return body();
  }
}

template <class F>
decltype(auto) detail::InvokeBody(F& body, const Scope& scope) {
  return InvokeBody(body, scope.context());
}

// A root scope with its own job (supervising by default, so one failed task does not end the rest).
Scope MakeScope(Context context, JobKind kind = JobKind::kSupervising, std::string name = {});

// co_await CurrentScope(): a scope over the running task's context.
struct CurrentScopeAwaiter : CurrentContextAwaiter {
  Scope await_resume() noexcept { return Scope(*context); }
};
inline CurrentScopeAwaiter CurrentScope() { return {}; }

// co_await Join(job): waits until the job has completed (does not throw its failure).
class JoinAwaiter {
 public:
  explicit JoinAwaiter(JobPtr job) : job_(std::move(job)) {}
  bool await_ready() {
    job_->Start();
    return job_->IsCompleted();
  }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const Context* context = h.promise().context();
    if (job_->IsCompleted()) return false;
    if ((error_ = PendingCancellation(context))) return false;
    auto s = std::allocate_shared<JoinSuspension>(detail::RecyclingAllocator<JoinSuspension>(), h, context);
    suspension_ = s;
    s->done.suspension = s.get();
    if (!job_->AddCompletionListener(JobListenerPtr(s, &s->done))) s->done.OnJobEvent(nullptr);
    s->WatchCancellation(context->job(), s);
    return s->FinishSuspending();
  }
  void await_resume() {
    if (suspension_) {
      suspension_->StopWatching();
      job_->RemoveListener(suspension_->done);
      if (suspension_->cancelled()) std::rethrow_exception(suspension_->error());
    }
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // The wait and its listener on the joined job's completion, in one block.
  struct JoinSuspension : Suspension {
    using Suspension::Suspension;
    struct Done final : JobListener {
      Suspension* suspension = nullptr;
      void OnJobEvent(const std::exception_ptr&) noexcept override {
        if (suspension->TryClaim(0)) suspension->RequestResume();
      }
    } done;
  };
  JobPtr job_;
  std::shared_ptr<JoinSuspension> suspension_;
  std::exception_ptr error_;
};
inline JoinAwaiter Join(JobPtr job) { return JoinAwaiter(std::move(job)); }

// co_await JoinNonCancellable(job): waits until the job has completed without watching the waiting
// task's cancellation, for work that refers to the waiter's frame and must end before it. One recycled
// block, resumed through the waiter's dispatcher.
class NonCancellableJoinAwaiter {
 public:
  explicit NonCancellableJoinAwaiter(Job& job) : job_(job) {}
  bool await_ready() const noexcept { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const Context* context = h.promise().context();
    if (!job_.IsCompleted()) {
      auto wake = std::allocate_shared<Wake>(detail::RecyclingAllocator<Wake>(), h, context);
      if (job_.AddCompletionListener(wake) && wake->phase.exchange(Wake::kSuspended, std::memory_order_acq_rel) != Wake::kDone) {
        return true;
      }
    }
    return false;
  }
  void await_resume() const noexcept {}

 private:
  struct Wake final : JobListener {
    static constexpr int kSuspending = 0;
    static constexpr int kSuspended = 1;
    static constexpr int kDone = 2;
    Wake(std::coroutine_handle<> h, const Context* c) : handle(h), context(c) {}
    // A completion while the waiter is still suspending leaves the resumption to it.
    void OnJobEvent(const std::exception_ptr&) noexcept override {
      if (phase.exchange(kDone, std::memory_order_acq_rel) == kSuspended) ResumeIn(*context, handle);
    }
    std::coroutine_handle<> handle;
    const Context* context;
    std::atomic<int> phase{kSuspending};
  };
  Job& job_;  // the caller holds the job for the whole wait
};
inline NonCancellableJoinAwaiter JoinNonCancellable(const JobPtr& job) { return NonCancellableJoinAwaiter(*job); }

// Cancels `job` and waits for it to complete.
inline Task<void> CancelAndJoin(JobPtr job) {
  job->Cancel();
  co_await Join(job);
}

// Suspends until the running task is cancelled, then throws its cancellation.
inline Task<void> AwaitCancellation() {
  co_await Join(Job::Create());
  throw IllegalStateException("unreachable: an orphan job completed");
}

// Suspends for `delay` (in the dispatcher's time); cancellable.
class DelayAwaiter {
 public:
  explicit DelayAwaiter(Duration delay) : delay_(delay) {}
  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const Context* context = h.promise().context();
    if ((error_ = PendingCancellation(context)) || delay_ <= Duration::zero()) return false;
    dispatcher_ = context->dispatcher() ? context->dispatcher() : dispatchers::Default().get();
    wait_ = std::allocate_shared<Wait>(detail::RecyclingAllocator<Wait>(), h, context);
    dispatcher_->StartTimer(delay_, wait_);
    wait_->WatchCancellation(context->job(), wait_);
    return wait_->FinishSuspending();
  }
  void await_resume() {
    if (wait_) {
      wait_->StopWatching();
      if (wait_->winner() != 0) dispatcher_->StopTimer(wait_);
      if (wait_->cancelled()) std::rethrow_exception(wait_->error());
    }
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // The wait, its cancellation listener and its timer, in one block.
  struct Wait final : Suspension, TimerNode {
    using Suspension::Suspension;
    void OnTimer() noexcept override {
      if (TryClaim(0)) RequestResume();
    }
  };
  Duration delay_;
  Dispatcher* dispatcher_ = nullptr;  // the task's, which outlives the wait
  std::shared_ptr<Wait> wait_;
  std::exception_ptr error_;
};
template <class Rep, class Period>
DelayAwaiter Delay(std::chrono::duration<Rep, Period> delay) {
  return DelayAwaiter(std::chrono::duration_cast<Duration>(delay));
}

// Gives the dispatcher's other work a turn; throws when the task is cancelled.
struct YieldAwaiter {
  const Context* context = nullptr;
  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    context = h.promise().context();
    if (PendingCancellation(context)) return false;
    ResumeIn(*context, h);
    return true;
  }
  void await_resume() {
    if (auto e = PendingCancellation(context)) std::rethrow_exception(e);
  }
};
#if defined(_WIN32)
#undef Yield  // <windows.h>, which Asio reads there, defines Yield() as nothing
#endif
inline YieldAwaiter Yield() { return {}; }

// co_await EnsureActive(): throws the running task's cancellation, if it is cancelled; never suspends.
class EnsureActiveAwaiter : public NoWait {
 public:
  bool await_ready() noexcept { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    cancellation_ = PendingCancellation(h.promise().context());
    return false;
  }
  void await_resume() const {
    if (cancellation_) std::rethrow_exception(cancellation_);
  }

 private:
  std::exception_ptr cancellation_;
};
inline EnsureActiveAwaiter EnsureActive() { return {}; }

namespace detail {

template <class T>
struct Slot {
  std::optional<T> value;
  void set(T v) { value.emplace(std::move(v)); }
};
template <>
struct Slot<void> {};

// The coroutine that runs a launched task's body and reports its end to the job. Its frame holds the
// body and the task's context (which holds the job), and lives until the job has
// completed, so the body's captures outlive the task's children too; the job's completion then
// destroys it.
class LaunchDriver {
 public:
  struct promise_type : PromiseBase, RecycledFrame {
    LaunchDriver get_return_object() { return LaunchDriver(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept { return Final{}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }  // the body's failures are caught inside

    Context task_context;  // holds the job
    Failure failure;
    struct Reaper final : JobListener {
      std::coroutine_handle<> frame;
      void OnJobEvent(const std::exception_ptr&) noexcept override { frame.destroy(); }
    } reaper;
  };
  struct Final {
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
      promise_type& p = h.promise();
      p.reaper.frame = h;
      // The reaper destroys the frame once the job has completed, maybe within this call; the job
      // keeps itself alive meanwhile.
      p.task_context.job()->BodyCompleted(std::move(p.failure), &p.reaper);
    }
    void await_resume() noexcept {}
  };
  // co_await Report{failure}: hands the body's outcome to the promise.
  struct Report : NoWait {
    explicit Report(Failure* failure) : failure(failure) {}
    Failure* failure;
    bool await_ready() noexcept { return false; }
    bool await_suspend(std::coroutine_handle<promise_type> h) noexcept {
      h.promise().failure = std::move(*failure);
      return false;
    }
    void await_resume() noexcept {}
  };
  explicit LaunchDriver(std::coroutine_handle<promise_type> h) : handle_(h) {}
  LaunchDriver(LaunchDriver&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  ~LaunchDriver() {
    if (handle_) handle_.destroy();
  }
  // Gives the task its context before it starts; returns the context's place in the frame.
  const Context& Bind(Context context) {
    promise_type& p = handle_.promise();
    p.task_context = std::move(context);
    p.set_context(&p.task_context);
    return p.task_context;
  }
  std::coroutine_handle<> release() { return std::exchange(handle_, {}); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

template <class T, class F>
LaunchDriver RunLaunched(F body, std::shared_ptr<Slot<T>> slot) {
  Failure failure;
  try {
    const Context& context = co_await ContextOfTask();
    if constexpr (std::is_void_v<T>) {
      co_await InvokeBody(body, context);
    } else {
      slot->set(co_await InvokeBody(body, context));
    }
  } catch (const CancellationException&) {
    failure = Failure::Cancellation(std::current_exception());
  } catch (const CopyableError&) {
    failure = Failure{std::current_exception(), false, true};
  } catch (...) {
    failure = Failure{std::current_exception(), false, false};
  }
  LaunchDriver::Report report{&failure};
  co_await report;
}

std::string NameOf(const Context& context);
std::shared_ptr<const ExceptionHandler> HandlerOf(const Context& context);

// Starts a launched task's driver (not yet started) in a new child job of the scope's context.
JobPtr StartLaunched(const Context& scope_context, LaunchOptions options, bool report_unhandled,
                     LaunchDriver driver);

template <class T, class F>
JobPtr StartTask(const Context& scope_context, F&& body, LaunchOptions options, bool report_unhandled,
                 std::shared_ptr<Slot<T>> slot) {
  return StartLaunched(scope_context, std::move(options), report_unhandled,
                       RunLaunched<T, std::decay_t<F>>(std::forward<F>(body), std::move(slot)));
}

}  // namespace detail

// The value (or failure) of a task started with Async, or a one-shot result made by hand.
template <class T>
class Deferred {
 public:
  Deferred() = default;
  Deferred(JobPtr job, std::shared_ptr<detail::Slot<T>> slot) : job_(std::move(job)), slot_(std::move(slot)) {}

  const JobPtr& job() const { return job_; }
  bool IsCompleted() const { return job_->IsCompleted(); }

  // Waits for the result: returns the value or throws the failure (a cancellation when cancelled;
  // a copy of a CopyableError).
  Task<T> Await() const {
    co_await Join(job_);
    if (auto cause = job_->CompletionFailure()) std::rethrow_exception(HandOver(cause));
    co_return Get();
  }
  // The result of a completed deferred.
  T Get() const {
    if (auto cause = job_->CompletionCause()) std::rethrow_exception(cause);
    if constexpr (!std::is_void_v<T>) {
      if (!slot_->value) throw quill::util::IllegalStateException("Deferred has not completed");
      if constexpr (std::is_copy_constructible_v<T>) {
        return *slot_->value;
      } else {
        return std::move(*slot_->value);  // a move-only result can be taken once
      }
    }
  }
  std::exception_ptr Failure() const { return job_->IsCompleted() ? job_->CompletionCause() : nullptr; }
  bool Cancel() const { return job_->Cancel(); }

 protected:
  JobPtr job_;
  std::shared_ptr<detail::Slot<T>> slot_;
};

// A one-shot result cell completed by hand; not a child of any task unless a parent is given.
template <class T>
class CompletableDeferred : public Deferred<T> {
 public:
  explicit CompletableDeferred(const JobPtr& parent = nullptr)
      : Deferred<T>(Job::Create(parent, CellOptions()), std::make_shared<detail::Slot<T>>()),
        claimed_(std::make_shared<std::atomic<bool>>(false)) {}

  // False when already completed.
  template <class U = T>
    requires(!std::is_void_v<U>)
  bool Complete(U value) const {
    if (claimed_->exchange(true)) return false;
    this->slot_->set(std::move(value));
    return this->job_->Complete();
  }
  bool Complete() const
    requires std::is_void_v<T>
  {
    if (claimed_->exchange(true)) return false;
    return this->job_->Complete();
  }
  bool CompleteExceptionally(std::exception_ptr failure) const {
    if (claimed_->exchange(true)) return false;
    return this->job_->CompleteExceptionally(std::move(failure));
  }

 private:
  static Job::Options CellOptions() {
    Job::Options options;
    options.completes_when_cancelled = true;
    return options;
  }

  std::shared_ptr<std::atomic<bool>> claimed_;
};

template <class F>
JobPtr Scope::Launch(F&& body, LaunchOptions options) const {
  return detail::StartTask<void>(context_, std::forward<F>(body), std::move(options), true, nullptr);
}

template <class F>
Deferred<BodyResultOf<std::decay_t<F>>> Scope::Async(F&& body, LaunchOptions options) const {
  using T = BodyResultOf<std::decay_t<F>>;
  auto slot = std::make_shared<detail::Slot<T>>();
  JobPtr job = detail::StartTask<T>(context_, std::forward<F>(body), std::move(options), false, slot);
  return Deferred<T>(std::move(job), std::move(slot));
}

namespace detail {

struct ScopeSettings {
  JobKind kind = JobKind::kFailing;
  Context extra;
  std::optional<Duration> timeout;
};

template <class T, class F>
class ScopeAwaiter;

template <class T, class F>
Driver RunScopeBody(ScopeAwaiter<T, F>* awaiter);

// What a scope's awaiter does that does not depend on its body: the child job, its context, the
// time-out and the hand-shake with the awaiting task. Compiled once, not once per body type.
class ScopeAwaiterBase {
 public:
  // For WithTimeoutOrNull: whether the scope ended by its own time-out.
  bool TimedOut() const { return timeout_ && job_->CompletionCause() == timeout_; }

 protected:
  explicit ScopeAwaiterBase(ScopeSettings settings) : settings_(std::move(settings)) {}

  // Starts `body` (not yet started) in the scope's new job under the awaiting task; false when the
  // scope has already ended, so the task goes on without suspending.
  bool Suspend(const Context* parent_context, std::coroutine_handle<> parent, Driver body);
  void RethrowFailure() const {
    if (auto cause = job_->CompletionCause()) std::rethrow_exception(cause);
  }

  Context context_;
  JobPtr job_;

 private:
  struct TimeoutTimer;
  static constexpr int kRunning = 0;
  static constexpr int kWaiting = 1;
  static constexpr int kDone = 2;

  void StartTimeout(Dispatcher* dispatcher);

  ScopeSettings settings_;
  std::exception_ptr timeout_;
  Dispatcher* timers_ = nullptr;
  std::shared_ptr<TimeoutTimer> timer_;
  std::atomic<int> handshake_{kRunning};
  const Context* parent_context_ = nullptr;
  std::coroutine_handle<> parent_;
};

// Runs a body in a new child job of the awaiting task and resumes the task when the body and all
// tasks it started have ended, with the body's value or the scope's failure.
template <class T, class F>
class ScopeAwaiter : public ScopeAwaiterBase {
 public:
  ScopeAwaiter(F body, ScopeSettings settings)
      : ScopeAwaiterBase(std::move(settings)), body_(std::move(body)) {}

  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return Suspend(h.promise().context(), h, RunScopeBody(this));
  }
  T await_resume() {
    RethrowFailure();
    if constexpr (!std::is_void_v<T>) return std::move(*result_.value);
  }

 private:
  friend Driver RunScopeBody<T, F>(ScopeAwaiter* awaiter);

  F body_;
  Slot<T> result_;
};

template <class T, class F>
Driver RunScopeBody(ScopeAwaiter<T, F>* awaiter) {
  Failure failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await InvokeBody(awaiter->body_, awaiter->context_);
    } else {
      awaiter->result_.set(co_await InvokeBody(awaiter->body_, awaiter->context_));
    }
  } catch (const CancellationException&) {
    failure = Failure::Cancellation(std::current_exception());
  } catch (const CopyableError&) {
    failure = Failure{std::current_exception(), false, true};
  } catch (...) {
    failure = Failure{std::current_exception(), false, false};
  }
  JobPtr job = awaiter->job_;
  job->BodyCompleted(std::move(failure));
}

template <class T, class F>
class TimeoutOrNullAwaiter {
 public:
  TimeoutOrNullAwaiter(F body, ScopeSettings settings) : inner_(std::move(body), std::move(settings)) {}
  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return inner_.await_suspend(h);
  }
  auto await_resume() {
    using R = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    if (inner_.TimedOut()) return R{};
    if constexpr (std::is_void_v<T>) {
      inner_.await_resume();
      return true;
    } else {
      return R(inner_.await_resume());
    }
  }

 private:
  ScopeAwaiter<T, F> inner_;
};

}  // namespace detail

// Runs body(scope) in a child scope: waits for every task it starts; a failing child cancels the
// others and its failure is rethrown here. The body's locals end when the body returns, while its
// children may still run: children should capture by value what they use after that (captures of a
// launched lambda live until the task and its children have ended).
template <class F>
auto CoroutineScope(F body) {
  return detail::ScopeAwaiter<BodyResultOf<F>, F>(std::move(body), {});
}

// Like CoroutineScope, but a child's failure goes to the exception handler and the others go on.
template <class F>
auto SupervisorScope(F body) {
  return detail::ScopeAwaiter<BodyResultOf<F>, F>(std::move(body), {.kind = JobKind::kSupervising, .extra = {}, .timeout = std::nullopt});
}

// Runs body with `context` added (another dispatcher, more elements; a job element becomes the
// parent, so WithContext(NonCancellable(), ...) runs a block that cancellation does not reach).
template <class F>
auto WithContext(Context context, F body) {
  return detail::ScopeAwaiter<BodyResultOf<F>, F>(std::move(body), {.kind = JobKind::kFailing, .extra = std::move(context), .timeout = std::nullopt});
}
template <class F>
auto WithContext(JobPtr job, F body) {
  return WithContext(Context(std::move(job)), std::move(body));
}

// Runs body in a child scope that is cancelled with a TimeoutCancellationException after `timeout`;
// that exception is rethrown.
template <class Rep, class Period, class F>
auto WithTimeout(std::chrono::duration<Rep, Period> timeout, F body) {
  return detail::ScopeAwaiter<BodyResultOf<F>, F>(
      std::move(body), {.kind = JobKind::kFailing, .extra = {}, .timeout = std::chrono::duration_cast<Duration>(timeout)});
}

// Like WithTimeout, but a time-out gives an empty optional (false for a body of no value).
template <class Rep, class Period, class F>
auto WithTimeoutOrNull(std::chrono::duration<Rep, Period> timeout, F body) {
  return detail::TimeoutOrNullAwaiter<BodyResultOf<F>, F>(
      std::move(body), {.kind = JobKind::kFailing, .extra = {}, .timeout = std::chrono::duration_cast<Duration>(timeout)});
}

namespace detail {
void WaitForCompletion(const JobPtr& job, const Context& context, const std::shared_ptr<BlockingEventLoop>& loop);
}

// Runs body as a root task and blocks the calling thread until it has completed, returning its value
// or rethrowing its failure. Without a dispatcher in `context`, the task runs on the calling thread;
// with a TestDispatcher, the dispatcher is run until idle (a task still unfinished then is an error).
template <class F>
BodyResultOf<std::decay_t<F>> RunBlocking(F&& body, Context context = {}) {
  std::shared_ptr<BlockingEventLoop> loop;
  if (!context.dispatcher()) {
    loop = std::make_shared<BlockingEventLoop>();
    context = Context(loop) + context;
  }
  auto deferred = Scope(context).Async(std::forward<F>(body));
  detail::WaitForCompletion(deferred.job(), context, loop);
  return deferred.Get();
}

}  // namespace quill::runtime
