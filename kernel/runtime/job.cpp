/*
 * Keeps a tree of jobs in which cancellation runs down to the children, plain failures run up to
 * the parent, and a job completes only once its body and its children have ended. CancelImpl
 * records the first cause and spreads it; TryComplete is the one place where a job becomes
 * completed, and it then tells the parent, which may complete in turn. State changes under each
 * job's own mutex, while flags_ mirrors it for reads without the lock. Handlers, listeners and
 * calls into other jobs run after the lock is released, because they may come back into this job.
 */
#include "kernel/runtime/job.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

namespace quill::runtime {

namespace {

std::atomic<uint64_t> next_job_id_block{1};

// Ids are taken from per-thread blocks, so making a job does not contend on one counter.
uint64_t NextJobId() {
  constexpr uint64_t kBlock = 1024;
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  // Both start at 0, so a thread's first call takes a block too. The first block covers ids 1 to
  // 1024, the second 1025 to 2048. Ids are unique but do not show the order of creation across
  // threads.
  if (next == end) {
    next = next_job_id_block.fetch_add(kBlock, std::memory_order_relaxed);
    end = next + kBlock;
  }
  return next++;
}

Job* NonCancellableJob() {
  static Job* const job = NonCancellable().get();
  return job;
}

}  // namespace

// The cancellation handler must come first: an error that is both a cancellation and copyable has
// to be marked as both. A null error gives an empty Failure, which tests false.
Failure Failure::Of(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const CancellationException& cancellation) {
    return Failure{std::move(error), true, dynamic_cast<const CopyableError*>(&cancellation) != nullptr};
  } catch (const CopyableError&) {
    return Failure{std::move(error), false, true};
  } catch (...) {
  }
  return Failure{std::move(error), false, false};
}

std::exception_ptr HandOver(const std::exception_ptr& failure) { return HandOver(Failure::Of(failure)); }

std::exception_ptr HandOver(const Failure& failure) {
  // A cancellation caught by its kind alone may be copyable too (a lost match): it is asked again.
  if (!failure.copyable && !failure.cancellation) return failure.error;
  try {
    std::rethrow_exception(failure.error);
  } catch (const CopyableError& copyable) {
    // A null copy means the receiver gets the original after all.
    if (auto copy = copyable.CreateCopy(failure.error)) return copy;
  } catch (...) {
  }
  return failure.error;
}

std::exception_ptr AsCancellation(const std::exception_ptr& cause, const char* message) {
  return AsCancellation(Failure::Of(cause), message).error;
}

// A cancellation passes through unchanged, so going down several levels of jobs wraps a failure
// only once. A null cause still yields a CancellationException, one without a cause.
Failure AsCancellation(const Failure& cause, const char* message) {
  if (cause.cancellation) return cause;
  return Failure::Cancellation(MakeError<CancellationException>(message, cause.error));
}

void LogUnhandledFailure(const std::exception_ptr& failure) {
  spdlog::error("Unhandled failure of a task: {}", quill::util::MessageOf(failure));
}

Job::Job(JobPtr parent, Options options)
    : parent_(std::move(parent)), options_(std::move(options)), id_(NextJobId()) {}

Job::~Job() = default;

JobPtr Job::Make(const JobPtr& parent, Options options) {
  return std::allocate_shared<Job>(detail::RecyclingAllocator<Job>(), Key{}, parent, std::move(options));
}

JobPtr Job::Create(const JobPtr& parent, Options options) {
  // A job made under NonCancellable becomes a root: no cancellation reaches it from above, and the
  // shared job gathers no children.
  JobPtr job = Make(parent.get() == NonCancellableJob() ? nullptr : parent, std::move(options));
  job->Attach(job);
  return job;
}

// Needs the shared pointer, so it runs after construction. The parent's state is read and the
// child linked under one hold of the parent's lock; otherwise the parent could complete or cancel
// in between and miss the child.
void Job::Attach(const JobPtr& self) {
  if (!parent_) return;
  Failure parent_cause;
  bool parent_done = false;
  {
    std::lock_guard lock(parent_->mutex_);
    if (parent_->state_ == State::kCompleted) {
      parent_done = true;
      parent_cause = parent_->completion_;
    } else {
      // The sibling links are raw pointers; this strong reference keeps the child alive while it
      // is linked, until ChildCompleted takes it back.
      attached_self_ = self;
      prev_sibling_ = parent_->last_child_;
      if (prev_sibling_) {
        prev_sibling_->next_sibling_ = this;
      } else {
        parent_->first_child_ = this;
      }
      parent_->last_child_ = this;
      if (parent_->cancelling_) parent_cause = parent_->root_cause_;
    }
  }
  // The child is cancelled only after the parent's lock is released, since a child that completes
  // here calls ChildCompleted, which takes that same lock.
  if (parent_done) {
    // A task started in a finished scope never runs.
    CancelImpl(AsCancellation(parent_cause, "Parent job has completed"), true);
  } else if (parent_cause) {
    ParentCancelled(parent_cause);
  }
}

// An unnamed job with id 1025 that is still running reads "Job{Active}@401". A job whose body has
// ended but whose children still run reads "Completing", and one that ended with a plain failure
// also reads "Cancelled".
std::string Job::Text() const {
  std::lock_guard lock(mutex_);
  const char* state = state_ == State::kCompleted ? (completion_ ? "Cancelled" : "Completed")
                      : cancelling_                ? "Cancelling"
                      : body_done_                 ? "Completing"
                                                   : "Active";
  return fmt::format("{}{{{}}}@{:x}", options_.name.empty() ? "Job" : options_.name, state, id_);
}

std::vector<JobPtr> Job::Children() const {
  std::lock_guard lock(mutex_);
  std::vector<JobPtr> children;
  for (Job* child = first_child_; child; child = child->next_sibling_) children.push_back(child->attached_self_);
  return children;
}

// A job that only waits for its children still counts as active, as body_done_ sets no flag.
bool Job::IsActive() const { return flags_.load(std::memory_order_acquire) == 0; }
bool Job::IsCancelled() const { return (flags_.load(std::memory_order_acquire) & kCancelling) != 0; }
bool Job::IsCompleted() const { return (flags_.load(std::memory_order_acquire) & kCompleted) != 0; }

bool Job::Cancel(const std::string& message, std::exception_ptr cause) {
  return CancelImpl(Failure::Cancellation(MakeError<CancellationException>(message, std::move(cause))), false);
}

// A cause that is not a cancellation counts as a failure of this job and so can cancel the parent
// as well; Cancel wraps its cause and stays below the parent.
bool Job::CancelWith(std::exception_ptr cause) {
  if (!cause) return Cancel();
  return CancelImpl(Failure::Of(std::move(cause)), false);
}

bool Job::Complete() {
  std::unique_lock lock(mutex_);
  if (body_done_) return false;
  body_done_ = true;
  TryComplete(lock);
  return true;
}

// The lock cannot be held across CancelImpl, so body_done_ is checked again afterwards and only
// one of two racing callers gets true. If the job was already cancelling, its earlier cause stays.
bool Job::CompleteExceptionally(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    if (body_done_) return false;
  }
  CancelImpl(Failure::Of(std::move(failure)), false, true);
  std::unique_lock lock(mutex_);
  if (body_done_) return false;
  body_done_ = true;
  TryComplete(lock);
  return true;
}

void Job::BodyCompleted(std::exception_ptr failure) { BodyCompleted(Failure::Of(std::move(failure))); }

void Job::BodyCompleted(Failure failure, JobListener* last) {
  // The failure is recorded before body_done_ is set; the other way round, the job could complete
  // as successful in between.
  if (failure) CancelImpl(std::move(failure), false);
  std::unique_lock lock(mutex_);
  body_done_ = true;
  if (last) {
    // Added under the same lock that may complete the job, so it runs after the listeners
    // registered earlier. held_ is not set here; the listener's lifetime is up to the caller.
    last->list_ = &completion_listeners_;
    completion_listeners_.Append(last);
  }
  TryComplete(lock);
}

// A callback that throws does not keep the remaining ones from running. Its error goes to the
// job's handler, and if that throws too, to the log.
template <class F>
void Job::RunCallback(F&& callback) const noexcept {
  try {
    callback();
  } catch (...) {
    try {
      HandleUnhandled(std::current_exception());
    } catch (...) {
      LogUnhandledFailure(std::current_exception());
    }
  }
}

bool Job::CancelImpl(Failure cause, bool from_parent, bool completing_by_hand) {
  boost::container::small_vector<JobPtr, 4> children;
  Handlers handlers;
  JobListener* listeners = nullptr;
  std::function<void()> never_started;
  std::exception_ptr cancellation;
  {
    std::lock_guard lock(mutex_);
    // The first cause wins. This also ends the recursion: a failing child cancels its parent, the
    // parent cancels all its children, and the call that comes back to the failing child returns
    // here.
    if (state_ == State::kCompleted || cancelling_) return false;
    cancelling_ = true;
    flags_.fetch_or(kCancelling, std::memory_order_release);
    root_cause_ = cause;
    // Strong references, because a child may complete and be unlinked while the loop below runs
    // without the lock.
    for (Job* child = first_child_; child; child = child->next_sibling_) children.push_back(child->attached_self_);
    handlers.swap(on_cancelling_);
    listeners = cancelling_listeners_.TakeAll();
    never_started = std::exchange(lazy_start_, nullptr);
    // A body that never started will not report its end, so the job is marked done here.
    // CompleteExceptionally opts out, as it sets body_done_ itself and would otherwise find it
    // taken.
    if (never_started || (options_.completes_when_cancelled && !completing_by_hand)) body_done_ = true;
    cancellation = CancellationCauseLocked();
  }
  never_started = nullptr;  // drops the unstarted body
  for (const auto& child : children) child->ParentCancelled(cause);
  children.clear();
  for (auto& [id, handler] : handlers) RunCallback([&] { handler(cancellation); });
  RunListeners(listeners, cancellation);
  // Only a plain failure that arose here or in a child goes up; a scoped job keeps it to itself.
  // The answer is stored before TryComplete, which uses it to decide whether the failure must
  // still be reported.
  if (!from_parent && parent_ && !options_.scoped && !cause.cancellation) {
    const bool taken = parent_->ChildFailed(cause);
    std::lock_guard lock(mutex_);
    failure_taken_by_parent_ = taken;
  }
  std::unique_lock lock(mutex_);
  TryComplete(lock);
  return true;
}

void Job::ParentCancelled(const Failure& parent_cause) {
  CancelImpl(AsCancellation(parent_cause, "Parent job is Cancelling"), true);
}

// False leaves the failure with the child, which then reports it if its options say so. True is
// returned even when this job was already cancelling for another cause.
bool Job::ChildFailed(const Failure& failure) {
  if (options_.kind == JobKind::kSupervising) return false;
  CancelImpl(failure, false);
  return true;
}

void Job::ChildCompleted(Job* child) {
  JobPtr detached;
  std::unique_lock lock(mutex_);
  // Empty for a child whose parent had completed before it could be linked; there is nothing to
  // unlink then.
  if (child->attached_self_) {
    if (child->prev_sibling_) {
      child->prev_sibling_->next_sibling_ = child->next_sibling_;
    } else {
      first_child_ = child->next_sibling_;
    }
    if (child->next_sibling_) {
      child->next_sibling_->prev_sibling_ = child->prev_sibling_;
    } else {
      last_child_ = child->prev_sibling_;
    }
    child->prev_sibling_ = child->next_sibling_ = nullptr;
    detached = std::move(child->attached_self_);
  }
  TryComplete(lock);
  // `detached` may be the last reference to the child: it goes after the lock is released.
}

// Expects the lock held. It returns with the lock still held if the job cannot complete yet, and
// released if it did. Each event that may meet the last condition calls it: the body's end, a
// cancellation, a child's completion.
void Job::TryComplete(std::unique_lock<std::mutex>& lock) {
  if (state_ == State::kCompleted || !body_done_ || first_child_) return;
  state_ = State::kCompleted;
  // A body that returns normally after a cancellation still ends the job as cancelled.
  completion_ = cancelling_ ? root_cause_ : Failure();
  flags_.fetch_or(kCompleted, std::memory_order_release);
  Handlers handlers;
  if (!on_completion_.empty()) handlers.swap(on_completion_);
  if (!on_cancelling_.empty()) on_cancelling_.clear();
  JobListener* listeners = completion_listeners_.TakeAll();
  JobListener* stale = cancelling_listeners_.TakeAll();
  const Failure completion = completion_;
  const bool report = options_.report_unhandled && completion && !failure_taken_by_parent_ && !completion.cancellation;
  lock.unlock();
  const JobPtr self = shared_from_this();  // handlers may drop the last other reference
  // These listeners waited for a cancellation that can no longer come. Dropping held_ may free the
  // listener, so its successor is read first.
  while (stale) {
    JobListener* next = stale->next_;
    stale->next_ = nullptr;
    stale->held_.reset();
    stale = next;
  }
  for (auto& [id, handler] : handlers) RunCallback([&] { handler(completion.error); });
  handlers.clear();
  RunListeners(listeners, completion.error);
  if (report) RunCallback([&] { HandleUnhandled(completion.error); });
  // Comes last, so the child's completion handlers have run before the parent can complete. It
  // drops the parent's reference to this job; `self` keeps the job alive until the return.
  if (parent_) parent_->ChildCompleted(this);
}

void Job::HandleUnhandled(const std::exception_ptr& failure) const {
  if (options_.handler) {
    options_.handler->Handle(failure, options_.name);
  } else {
    LogUnhandledFailure(failure);
  }
}

std::exception_ptr Job::CompletionCause() const {
  std::lock_guard lock(mutex_);
  return completion_.error;
}

Failure Job::CompletionFailure() const {
  std::lock_guard lock(mutex_);
  return completion_;
}

std::exception_ptr Job::CancellationCause() const {
  if (!IsCancelled()) return nullptr;
  std::lock_guard lock(mutex_);
  return CancellationCauseLocked();
}

// Expects the lock held. The exception is made once and kept, so everyone who asks sees the same
// object.
std::exception_ptr Job::CancellationCauseLocked() const {
  if (!cancelling_) return nullptr;
  if (!cancellation_) cancellation_ = AsCancellation(root_cause_, "Job was cancelled").error;
  return cancellation_;
}

void Job::Listeners::Append(JobListener* l) {
  l->prev_ = tail;
  l->next_ = nullptr;
  if (tail) {
    tail->next_ = l;
  } else {
    head = l;
  }
  tail = l;
}

void Job::Listeners::Unlink(JobListener* l) {
  if (l->prev_) {
    l->prev_->next_ = l->next_;
  } else {
    head = l->next_;
  }
  if (l->next_) {
    l->next_->prev_ = l->prev_;
  } else {
    tail = l->prev_;
  }
  l->prev_ = l->next_ = nullptr;
}

// Clearing list_ makes a later RemoveListener do nothing; the next_ links stay for the caller to
// walk without the lock.
JobListener* Job::Listeners::TakeAll() {
  for (JobListener* l = head; l; l = l->next_) l->list_ = nullptr;
  tail = nullptr;
  return std::exchange(head, nullptr);
}

void Job::RunListeners(JobListener* first, const std::exception_ptr& cause) {
  while (first) {
    JobListener* next = first->next_;
    first->next_ = first->prev_ = nullptr;
    // The listener's reference to itself moves here, so it lives through its event and may be
    // freed right after.
    const JobListenerPtr keep = std::move(first->held_);
    first->OnJobEvent(cause);
    first = next;
  }
}

// held_ makes the listener own itself until it is run, removed or dropped as stale. False means
// that the event has already passed and the listener will not be called.
bool Job::AddListener(Listeners& list, const JobListenerPtr& listener, bool already) {
  if (already) return false;
  listener->held_ = listener;
  listener->list_ = &list;
  list.Append(listener.get());
  return true;
}

bool Job::AddCancellingListener(const JobListenerPtr& listener) {
  std::lock_guard lock(mutex_);
  return AddListener(cancelling_listeners_, listener, cancelling_ || state_ == State::kCompleted);
}

bool Job::AddCompletionListener(const JobListenerPtr& listener) {
  std::lock_guard lock(mutex_);
  return AddListener(completion_listeners_, listener, state_ == State::kCompleted);
}

// Does nothing once the listener has been taken for its event, which may still be running on
// another thread when this returns.
void Job::RemoveListener(JobListener& listener) {
  // Declared before the lock, so the listener's destructor runs after the unlock.
  JobListenerPtr dropped;
  std::lock_guard lock(mutex_);
  Listeners* list = listener.list_ == &cancelling_listeners_   ? &cancelling_listeners_
                    : listener.list_ == &completion_listeners_ ? &completion_listeners_
                                                               : nullptr;
  if (!list) return;
  listener.list_ = nullptr;
  list->Unlink(&listener);
  dropped = std::move(listener.held_);
}

Disposable Job::InvokeOnCompletion(std::function<void(std::exception_ptr)> callback) {
  std::unique_lock lock(mutex_);
  if (state_ == State::kCompleted) {
    const auto completion = completion_.error;
    lock.unlock();
    // Runs on the caller's thread, and what it throws reaches the caller, unlike in RunCallback.
    callback(completion);
    return {};
  }
  const uint64_t id = next_handler_++;
  on_completion_.emplace_back(id, std::move(callback));
  return Disposable([weak = weak_from_this(), id] {
    if (auto job = weak.lock()) {
      std::function<void(std::exception_ptr)> dropped;
      std::lock_guard lock(job->mutex_);
      Remove(job->on_completion_, id, dropped);
    }
  });
}

void Job::OnCompletion(std::function<void(std::exception_ptr)> callback) {
  std::unique_lock lock(mutex_);
  if (state_ == State::kCompleted) {
    const auto completion = completion_.error;
    lock.unlock();
    callback(completion);
    return;
  }
  on_completion_.emplace_back(next_handler_++, std::move(callback));
}

Disposable Job::InvokeOnCancelling(std::function<void(std::exception_ptr)> callback) {
  std::unique_lock lock(mutex_);
  // Checked before completion: a job that was cancelled and has since completed still calls back
  // at once, while one that completed normally never will.
  if (cancelling_) {
    const auto cause = CancellationCauseLocked();
    lock.unlock();
    callback(cause);
    return {};
  }
  if (state_ == State::kCompleted) return {};
  const uint64_t id = next_handler_++;
  on_cancelling_.emplace_back(id, std::move(callback));
  return Disposable([weak = weak_from_this(), id] {
    if (auto job = weak.lock()) {
      std::function<void(std::exception_ptr)> dropped;
      std::lock_guard lock(job->mutex_);
      Remove(job->on_cancelling_, id, dropped);
    }
  });
}

// Hands the callback out instead of destroying it, so that its captures go after the caller's lock
// is released. An id that has already been taken to run is simply not found.
void Job::Remove(Handlers& handlers, uint64_t id, std::function<void(std::exception_ptr)>& dropped) {
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      handlers.erase(it);
      return;
    }
  }
}

void Job::SetLazyStart(std::function<void()> start) {
  std::lock_guard lock(mutex_);
  lazy_start_ = std::move(start);
}

bool Job::Start() {
  std::function<void()> start;
  {
    std::lock_guard lock(mutex_);
    // Start and CancelImpl both take the function under the lock, so only one of them gets it: the
    // body is either started once or dropped. It runs without the lock, as it may use this job.
    start = std::exchange(lazy_start_, nullptr);
  }
  if (!start) return false;
  start();
  return true;
}

JobPtr NonCancellable() {
  static const JobPtr job = [] {
    Job::Options options;
    options.name = "NonCancellable";
    return JobPtr(new Job(nullptr, options));
  }();
  return job;
}

}  // namespace quill::runtime
