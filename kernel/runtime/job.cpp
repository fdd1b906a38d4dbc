#include "kernel/runtime/job.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

namespace quill::runtime {

namespace {
std::atomic<uint64_t> next_job_id{1};
}  // namespace

bool IsCancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const CancellationException&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::exception_ptr HandOver(const std::exception_ptr& failure) {
  if (!failure) return failure;
  try {
    std::rethrow_exception(failure);
  } catch (const CopyableError& copyable) {
    if (auto copy = copyable.CreateCopy(failure)) return copy;
  } catch (...) {
  }
  return failure;
}

std::exception_ptr AsCancellation(const std::exception_ptr& cause, const char* message) {
  if (!cause || IsCancellation(cause)) return cause ? cause : MakeError<CancellationException>(message);
  return MakeError<CancellationException>(message, cause);
}

void LogUnhandledFailure(const std::exception_ptr& failure) {
  spdlog::error("Unhandled failure of a task: {}", quill::util::MessageOf(failure));
}

Job::Job(JobPtr parent, Options options)
    : parent_(std::move(parent)), options_(std::move(options)), id_(next_job_id.fetch_add(1)) {}

Job::~Job() = default;

JobPtr Job::Create(const JobPtr& parent, Options options) {
  JobPtr job(new Job(parent == NonCancellable() ? nullptr : parent, std::move(options)));
  job->Attach();
  return job;
}

void Job::Attach() {
  if (!parent_) return;
  std::exception_ptr parent_cause;
  bool parent_done = false;
  {
    std::lock_guard lock(parent_->mutex_);
    if (parent_->state_ == State::kCompleted) {
      parent_done = true;
      parent_cause = parent_->completion_;
    } else {
      parent_->children_.push_back(shared_from_this());
      place_in_parent_ = std::prev(parent_->children_.end());
      attached_ = true;
      if (parent_->cancelling_) parent_cause = parent_->root_cause_;
    }
  }
  if (parent_done) {
    // A task started in a finished scope never runs.
    CancelImpl(AsCancellation(parent_cause, "Parent job has completed"), true);
  } else if (parent_cause) {
    ParentCancelled(parent_cause);
  }
}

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
  return std::vector<JobPtr>(children_.begin(), children_.end());
}

bool Job::IsActive() const {
  std::lock_guard lock(mutex_);
  return state_ == State::kActive && !cancelling_;
}

bool Job::IsCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelling_;
}

bool Job::IsCompleted() const {
  std::lock_guard lock(mutex_);
  return state_ == State::kCompleted;
}

bool Job::Cancel(const std::string& message, std::exception_ptr cause) {
  return CancelImpl(MakeError<CancellationException>(message, std::move(cause)), false);
}

bool Job::CancelWith(std::exception_ptr cause) {
  if (!cause) return Cancel();
  return CancelImpl(std::move(cause), false);
}

bool Job::Complete() {
  std::unique_lock lock(mutex_);
  if (body_done_) return false;
  body_done_ = true;
  TryComplete(lock);
  return true;
}

bool Job::CompleteExceptionally(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    if (body_done_) return false;
  }
  CancelImpl(failure, false);
  std::unique_lock lock(mutex_);
  if (body_done_) return false;
  body_done_ = true;
  TryComplete(lock);
  return true;
}

void Job::BodyCompleted(std::exception_ptr failure) {
  if (failure) CancelImpl(failure, false);
  std::unique_lock lock(mutex_);
  body_done_ = true;
  TryComplete(lock);
}

bool Job::CancelImpl(std::exception_ptr cause, bool from_parent) {
  std::vector<JobPtr> children;
  Handlers handlers;
  std::function<void()> never_started;
  std::exception_ptr cancellation;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kCompleted || cancelling_) return false;
    cancelling_ = true;
    root_cause_ = cause;
    children.assign(children_.begin(), children_.end());
    handlers.swap(on_cancelling_);
    never_started = std::exchange(lazy_start_, nullptr);
    if (never_started) body_done_ = true;
    cancellation = CancellationCauseLocked();
  }
  never_started = nullptr;  // drops the unstarted body
  for (const auto& child : children) child->ParentCancelled(cause);
  for (auto& [id, handler] : handlers) handler(cancellation);
  if (!from_parent && parent_ && !options_.scoped && !IsCancellation(cause)) {
    const bool taken = parent_->ChildFailed(cause);
    std::lock_guard lock(mutex_);
    failure_taken_by_parent_ = taken;
  }
  std::unique_lock lock(mutex_);
  TryComplete(lock);
  return true;
}

void Job::ParentCancelled(const std::exception_ptr& parent_cause) {
  CancelImpl(AsCancellation(parent_cause, "Parent job is Cancelling"), true);
}

bool Job::ChildFailed(const std::exception_ptr& failure) {
  if (options_.kind == JobKind::kSupervising) return false;
  CancelImpl(failure, false);
  return true;
}

void Job::ChildCompleted(Job* child) {
  std::unique_lock lock(mutex_);
  if (child->attached_) {
    child->attached_ = false;
    children_.erase(child->place_in_parent_);
  }
  TryComplete(lock);
}

void Job::TryComplete(std::unique_lock<std::mutex>& lock) {
  if (state_ == State::kCompleted || !body_done_ || !children_.empty()) return;
  state_ = State::kCompleted;
  completion_ = cancelling_ ? root_cause_ : nullptr;
  auto handlers = std::move(on_completion_);
  on_completion_.clear();
  on_cancelling_.clear();
  const auto completion = completion_;
  const bool report = options_.report_unhandled && completion && !failure_taken_by_parent_;
  lock.unlock();
  const JobPtr self = shared_from_this();  // handlers may drop the last other reference
  for (auto& [id, handler] : handlers) handler(completion);
  if (report && !IsCancellation(completion)) HandleUnhandled(completion);
  if (parent_) parent_->ChildCompleted(this);
}

void Job::HandleUnhandled(const std::exception_ptr& failure) const {
  if (options_.handler) {
    options_.handler->Handle(failure);
  } else {
    LogUnhandledFailure(failure);
  }
}

std::exception_ptr Job::CompletionCause() const {
  std::lock_guard lock(mutex_);
  return completion_;
}

std::exception_ptr Job::CancellationCause() const {
  std::lock_guard lock(mutex_);
  return CancellationCauseLocked();
}

std::exception_ptr Job::CancellationCauseLocked() const {
  if (!cancelling_) return nullptr;
  if (!cancellation_) cancellation_ = AsCancellation(root_cause_, "Job was cancelled");
  return cancellation_;
}

Disposable Job::InvokeOnCompletion(std::function<void(std::exception_ptr)> callback) {
  std::unique_lock lock(mutex_);
  if (state_ == State::kCompleted) {
    const auto completion = completion_;
    lock.unlock();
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
    const auto completion = completion_;
    lock.unlock();
    callback(completion);
    return;
  }
  on_completion_.emplace_back(next_handler_++, std::move(callback));
}

Disposable Job::InvokeOnCancelling(std::function<void(std::exception_ptr)> callback) {
  std::unique_lock lock(mutex_);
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
