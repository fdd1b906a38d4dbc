#pragma once
// Jobs: the life cycle of a task in the parent/child tree.
//
//   active --cancel/failure--> cancelling --body and children done--> completed
//   active --body done--> completing (waiting for children) --children done--> completed
//
// The first cause of cancellation wins and becomes the job's completion cause. Cancelling a job
// cancels its children; a child's failure (anything but a cancellation) cancels a failing parent, or
// goes to the exception handler under a supervising parent. Completion callbacks run, in
// registration order, before any joiner resumes and before the parent hears of the completion.

#include "kernel/runtime/context.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/recycling.h"

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quill::runtime {

class Job;
using JobPtr = std::shared_ptr<Job>;

// A registered callback that can be removed before it runs. Dropping the handle keeps the callback.
class Disposable {
 public:
  Disposable() = default;
  explicit Disposable(std::function<void()> dispose) : dispose_(std::move(dispose)) {}
  void Dispose() {
    if (auto fn = std::exchange(dispose_, nullptr)) fn();
  }

 private:
  std::function<void()> dispose_;
};

enum class JobKind {
  kFailing,      // a child's failure cancels the job and its other children
  kSupervising,  // a child's failure goes to the exception handler; siblings go on
};

// Called with failures that no parent or awaiter takes: failed tasks under a supervising scope,
// failed root tasks.
class ExceptionHandler final : public ContextElement {
 public:
  static constexpr ContextKey kKey{"ExceptionHandler"};
  explicit ExceptionHandler(std::function<void(std::exception_ptr)> handle)
      : handle_([handle = std::move(handle)](const std::string&, std::exception_ptr failure) { handle(std::move(failure)); }) {}
  // Also told the name of the failed task (its TaskName; empty when it has none).
  explicit ExceptionHandler(std::function<void(const std::string& taskName, std::exception_ptr)> handle)
      : handle_(std::move(handle)) {}
  const ContextKey* key() const override { return &kKey; }
  void Handle(std::exception_ptr failure, const std::string& taskName = {}) const { handle_(taskName, std::move(failure)); }

 private:
  std::function<void(const std::string&, std::exception_ptr)> handle_;
};

// A callback of a job linked into it without an allocation of its own (the runtime's waits are
// listeners). The job holds a reference to the listener while it is linked and runs it at most once,
// outside the job's lock, on the thread that cancels or completes the job.
class JobListener {
 public:
  virtual ~JobListener() = default;
  // Must not throw.
  virtual void OnJobEvent(const std::exception_ptr& cause) noexcept = 0;

 private:
  friend class Job;
  JobListener* next_ = nullptr;
  JobListener* prev_ = nullptr;
  const void* list_ = nullptr;  // the job's list it is linked in
  std::shared_ptr<JobListener> held_;  // while linked or being run
};
using JobListenerPtr = std::shared_ptr<JobListener>;

class Job : public ContextElement, public std::enable_shared_from_this<Job> {
  struct Key {};

 public:
  static constexpr ContextKey kKey{"Job"};

  struct Options {
    JobKind kind = JobKind::kFailing;
    // Scoped jobs (CoroutineScope, WithContext) hand their failure to the awaiting code instead of
    // failing the parent.
    bool scoped = false;
    std::string name;
    // For failures nobody else takes; empty means the process default (log it).
    std::shared_ptr<const ExceptionHandler> handler;
    // Whether a failure of this job is reported to `handler` when the parent does not take it
    // (launched tasks: yes; deferred results and hand-made jobs keep it for their awaiters).
    bool report_unhandled = false;
    // A result cell made by hand has no body whose end would complete it once cancelled: cancelling it
    // (or its parent) completes it, as soon as its children have ended.
    bool completes_when_cancelled = false;
  };

  // A job completed by hand (Complete / CompleteExceptionally), child of `parent` when given.
  static JobPtr Create(const JobPtr& parent, Options options);
  static JobPtr Create(const JobPtr& parent = nullptr) { return Create(parent, Options()); }
  ~Job() override;

  const ContextKey* key() const override { return &kKey; }
  // "name{State}@id"
  std::string Text() const override;
  const std::string& name() const { return options_.name; }
  uint64_t id() const { return id_; }
  JobPtr parent() const { return parent_; }
  std::vector<JobPtr> Children() const;

  bool IsActive() const;     // neither cancelling nor completed
  bool IsCancelled() const;  // cancelling or completed with a cause
  bool IsCompleted() const;

  // Cancels with a CancellationException carrying `message` and `cause`. False when the job was
  // already cancelling or completed (the first cause stays).
  bool Cancel(const std::string& message = "Job was cancelled", std::exception_ptr cause = nullptr);
  // Cancels with `cause`; a cause that is not a cancellation counts as a failure of this job.
  bool CancelWith(std::exception_ptr cause);

  // For hand-made jobs: the body is done (normally / with a failure). The job completes once its
  // children have. False when the body was already done.
  bool Complete();
  bool CompleteExceptionally(std::exception_ptr failure);

  // The cause the job completed with: null for a normal completion. Valid once completed.
  std::exception_ptr CompletionCause() const;
  // The cancellation to throw in code of a cancelling job: the first cause when it is a cancellation,
  // else a CancellationException whose cause is the first cause. Null while active.
  std::exception_ptr CancellationCause() const;

  // Runs `callback` with the completion cause once the job has completed (now, if it has).
  Disposable InvokeOnCompletion(std::function<void(std::exception_ptr)> callback);
  // The same for a callback that is never removed.
  void OnCompletion(std::function<void(std::exception_ptr)> callback);
  // Runs `callback` with the cancellation cause when the job starts cancelling (now, if it is).
  Disposable InvokeOnCancelling(std::function<void(std::exception_ptr)> callback);

  // Links `listener` to run when the job starts cancelling; false (and nothing linked) when it
  // already has: the caller then sees the cancellation itself.
  bool AddCancellingListener(const JobListenerPtr& listener);
  // Links `listener` to run when the job completes; false when it already has.
  bool AddCompletionListener(const JobListenerPtr& listener);
  // Unlinks a listener that has not run; harmless otherwise.
  void RemoveListener(JobListener& listener);

  // For lazily started tasks: runs the start action once. True when this call started it.
  bool Start();
  void SetLazyStart(std::function<void()> start);

  // The runtime's side: the task body finished (failure null when it returned).
  void BodyCompleted(std::exception_ptr failure);
  // `last`, when given, is linked as the last completion listener under the same lock (the driver
  // frame's reaper; not held by the job).
  void BodyCompleted(Failure failure, JobListener* last = nullptr);
  // The completion cause with its kind; empty for a normal completion. Valid once completed.
  Failure CompletionFailure() const;

 protected:
  Job(JobPtr parent, Options options);

 public:
  Job(Key, JobPtr parent, Options options) : Job(std::move(parent), std::move(options)) {}

 private:
  enum class State { kActive, kCompleted };
  // An intrusive list of listeners (the job's lock guards it).
  struct Listeners {
    JobListener* head = nullptr;
    JobListener* tail = nullptr;
    void Append(JobListener* l);
    void Unlink(JobListener* l);
    // Detaches every listener (they stay held) and returns the first.
    JobListener* TakeAll();
  };
  static void RunListeners(JobListener* first, const std::exception_ptr& cause);
  bool AddListener(Listeners& list, const JobListenerPtr& listener, bool already);
  static JobPtr Make(const JobPtr& parent, Options options);
  void Attach(const JobPtr& self);
  bool CancelImpl(Failure cause, bool from_parent, bool completing_by_hand = false);
  void ParentCancelled(const Failure& parent_cause);
  // A child failed; true when this job takes the failure (a failing job cancels itself with it).
  bool ChildFailed(const Failure& failure);
  void ChildCompleted(Job* child);
  void TryComplete(std::unique_lock<std::mutex>& lock);
  std::exception_ptr CancellationCauseLocked() const;
  void HandleUnhandled(const std::exception_ptr& failure) const;
  // Runs a callback that must not throw; one that throws anyway goes to the exception handler.
  template <class F>
  void RunCallback(F&& callback) const noexcept;

  const JobPtr parent_;
  const Options options_;
  const uint64_t id_;

  // Bits of flags_, readable without the lock (written under it).
  static constexpr uint32_t kCancelling = 1;
  static constexpr uint32_t kCompleted = 2;
  mutable std::mutex mutex_;
  std::atomic<uint32_t> flags_{0};
  State state_ = State::kActive;
  bool cancelling_ = false;
  bool body_done_ = false;
  bool failure_taken_by_parent_ = false;
  Failure root_cause_;
  mutable std::exception_ptr cancellation_;  // derived from root_cause_ on demand
  Failure completion_;
  // Children in start order, an intrusive list; a linked child holds itself (attached_self_).
  Job* first_child_ = nullptr;
  Job* last_child_ = nullptr;
  // This job's links in the parent's list (guarded by the parent's mutex).
  Job* prev_sibling_ = nullptr;
  Job* next_sibling_ = nullptr;
  JobPtr attached_self_;
  uint64_t next_handler_ = 0;
  using Handler = std::pair<uint64_t, std::function<void(std::exception_ptr)>>;
  using Handlers = boost::container::small_vector<Handler, 1>;
  static void Remove(Handlers& handlers, uint64_t id, std::function<void(std::exception_ptr)>& dropped);
  Handlers on_completion_;  // in registration order
  Handlers on_cancelling_;
  Listeners cancelling_listeners_;
  Listeners completion_listeners_;
  std::function<void()> lazy_start_;
  friend JobPtr NonCancellable();
};

// Jobs take part in records (a span description holds its job) by identity.
inline int32_t QuillHash(const Job& job) { return static_cast<int32_t>(job.id() ^ (job.id() >> 32)); }
inline void QuillText(std::string& out, const Job& job) { out += job.Text(); }

// A job that no cancellation reaches; WithContext(NonCancellable()) runs a block that way.
JobPtr NonCancellable();

// The process default for unhandled failures: logs them with spdlog.
void LogUnhandledFailure(const std::exception_ptr& failure);

}  // namespace quill::runtime
