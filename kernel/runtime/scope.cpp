/*
 * Creates the jobs behind launched tasks and scoped blocks, starts their coroutines, and blocks a
 * thread until a job ends. A launch stores its context in the coroutine's own frame, then
 * dispatches, runs or parks that frame. A scoped block keeps context, job and timer in the awaiter
 * instead, which must stay in place until the awaiting task goes on. In both, the job exists
 * before the body starts, and the job's completion, not the body's return, ends the wait.
 */
#include "kernel/runtime/scope.h"

namespace quill::runtime {

Scope MakeScope(Context context, JobKind kind, std::string name) {
  Job::Options options;
  options.kind = kind;
  options.name = std::move(name);
  return Scope(context.With(Job::Create(context.job_ptr(), std::move(options))));
}

namespace detail {

std::string NameOf(const Context& context) {
  const auto* name = static_cast<const TaskName*>(context.Find(&TaskName::kKey));
  return name ? name->name() : std::string();
}

std::shared_ptr<const ExceptionHandler> HandlerOf(const Context& context) { return context.Get<ExceptionHandler>(); }

// Cancels the scope's job with the time-out, unless the job has gone.
struct ScopeAwaiterBase::TimeoutTimer final : TimerNode {
  TimeoutTimer(const JobPtr& job, std::exception_ptr timeout) : job(job), timeout(std::move(timeout)) {}
  void OnTimer() noexcept override {
    if (auto alive = job.lock()) alive->CancelWith(timeout);
  }
  // Weak, so a pending timer does not keep a finished job alive.
  std::weak_ptr<Job> job;
  std::exception_ptr timeout;
};

// Owns a driver that has not started yet; destroys it when it never does.
struct PendingStart {
  std::coroutine_handle<> handle;
  explicit PendingStart(std::coroutine_handle<> h) : handle(h) {}
  ~PendingStart() {
    if (handle) handle.destroy();
  }
};

JobPtr StartLaunched(const Context& scope_context, LaunchOptions options, bool report_unhandled,
                     LaunchDriver driver) {
  Context context = options.context.empty() ? scope_context : scope_context + options.context;
  Job::Options job_options;
  job_options.name = NameOf(context);
  job_options.handler = HandlerOf(context);
  job_options.report_unhandled = report_unhandled;
  JobPtr job = Job::Create(context.job_ptr(), std::move(job_options));
  // The reference points into the coroutine frame, so it is valid only while that frame lives.
  const Context& frame_context = driver.Bind(context.With(job));
  std::coroutine_handle<> handle = driver.release();
  if (job->IsCancelled()) {
    // Started in a cancelled or finished scope: the body never runs.
    handle.destroy();
    job->BodyCompleted(Failure());
    return job;
  }
  switch (options.start) {
    case Start::kDefault:
      ResumeIn(frame_context, handle);
      break;
    case Start::kUndispatched:
      // The body may finish inside this call and its frame be destroyed, so neither handle nor
      // frame_context is used afterwards.
      ResumeHere(frame_context, handle);
      break;
    case Start::kLazy: {
      auto pending = std::make_shared<PendingStart>(handle);
      // The exchange empties the handle before resuming; otherwise PendingStart's destructor would
      // destroy a frame that already runs.
      job->SetLazyStart(
          [pending, &frame_context] { ResumeIn(frame_context, std::exchange(pending->handle, {})); });
      break;
    }
  }
  return job;
}

bool ScopeAwaiterBase::Suspend(const Context* parent_context, std::coroutine_handle<> parent, Driver body) {
  parent_context_ = parent_context;
  parent_ = parent;
  // A job in the extra context takes precedence as parent over the awaiting task's job.
  JobPtr parent_job = settings_.extra.job_ptr();
  if (!parent_job) parent_job = parent_context_->job_ptr();
  Job::Options options;
  options.kind = settings_.kind;
  options.scoped = true;
  options.name = NameOf(settings_.extra);
  options.handler = HandlerOf(*parent_context_ + settings_.extra);
  job_ = Job::Create(parent_job, std::move(options));
  context_ = (*parent_context_ + settings_.extra.Minus(&Job::kKey)).With(job_);
  Dispatcher* dispatcher = context_.dispatcher();
  if (settings_.timeout) StartTimeout(dispatcher);
  job_->OnCompletion([this](std::exception_ptr) {
    if (timer_) timers_->StopTimer(timer_);
    // Whichever side exchanges second acts. If the body ends during the start below, this reads
    // kRunning and resumes nothing, and the final exchange reads kDone and returns false. If the
    // task suspends first, this reads kWaiting and resumes it.
    if (handshake_.exchange(kDone) == kWaiting) ResumeIn(*parent_context_, parent_);
  });
  body.set_context(&context_);
  std::coroutine_handle<> start = body.release();
  if (dispatcher && dispatcher != parent_context_->dispatcher()) {
    ResumeIn(context_, start);
  } else {
    ResumeHere(context_, start);
  }
  return handshake_.exchange(kWaiting) != kDone;
}

void ScopeAwaiterBase::StartTimeout(Dispatcher* dispatcher) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(*settings_.timeout).count();
  // Kept in a member because TimedOut compares exception pointers, which tells this scope's own
  // time-out from a nested one.
  timeout_ = MakeError<TimeoutCancellationException>(fmt::format("Timed out waiting for {} ms", millis));
  timers_ = dispatcher ? dispatcher : dispatchers::Default().get();
  timer_ = std::make_shared<TimeoutTimer>(job_, timeout_);
  timers_->StartTimer(*settings_.timeout, timer_);
}

void WaitForCompletion(const JobPtr& job, const Context& context, const std::shared_ptr<BlockingEventLoop>& loop) {
  if (loop) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The waiter can return as soon as the flag is set, so the callback shares ownership of the
    // loop it still has to wake.
    job->InvokeOnCompletion([done, loop](std::exception_ptr) {
      done->store(true);
      loop->Wake();
    });
    loop->RunUntil([&] { return done->load(); });
    return;
  }
  if (auto* test = dynamic_cast<TestDispatcher*>(context.dispatcher())) {
    job->Start();
    test->RunUntilIdle();
    if (!job->IsCompleted()) {
      // Taken before the cancellation, so the message describes the job as it was when stuck.
      const std::string text = job->Text();
      job->Cancel("The test dispatcher went idle");  // unwinds the stuck task so nothing is left behind
      test->RunUntilIdle();
      throw quill::util::IllegalStateException("The test dispatcher is idle but the task has not completed: " +
                                               text);
    }
    return;
  }
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  job->InvokeOnCompletion([signal](std::exception_ptr) {
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->cv.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  // The predicate covers a completion that came before the wait as well as spurious wake-ups.
  signal->cv.wait(lock, [&] { return signal->done; });
}

}  // namespace detail
}  // namespace quill::runtime
