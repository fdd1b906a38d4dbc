#include "kernel/transactor/transactor.h"

#include "kernel/runtime/watch.h"
#include "kernel/tracing/tracing.h"
#include "kernel/transactor/change_funcs.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace quill::kernel {

using runtime::Task;
using tendrildb::Change;
using tendrildb::ChangeScope;

namespace {

thread_local const Transactor* kernel_of_this_thread = nullptr;

// How long a submitter watches for its change's result before it suspends, and the loop for the next
// request before it waits in the select: a change and the round trip of its hand-over take a few
// tens of microseconds.
constexpr std::chrono::microseconds kSubmitterWatch{50};
constexpr std::chrono::microseconds kLoopWatch{100};

// co_await ResultWait(job): waits without watching the waiter's cancellation (as JoinNonCancellable),
// first on the waiter's thread for a moment: a result that comes meanwhile resumes the waiter with no
// listener, no dispatch and no hop to another worker.
class ResultWait {
 public:
  explicit ResultWait(const runtime::JobPtr& job) : job_(*job), join_(job_) {}
  bool await_ready() const noexcept { return false; }
  template <runtime::RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    if (runtime::WatchFor(std::chrono::steady_clock::now(), kSubmitterWatch, runtime::kWatchBeforeYield,
                          [this] { return job_.IsCompleted(); })) {
      return false;
    }
    return join_.await_suspend(h);
  }
  void await_resume() const noexcept {}

 private:
  runtime::Job& job_;  // the caller holds the job for the whole wait
  runtime::NonCancellableJoinAwaiter join_;
};

// The cause span of a request that came without one.
const std::shared_ptr<tracing::Span>& NoCauseSpan() {
  static const std::shared_ptr<tracing::Span> noop = tracing::Span::Noop();
  return noop;
}

template <class T>
int32_t IdentityHash(const T* p) {
  const auto bits = reinterpret_cast<uintptr_t>(p);
  return static_cast<int32_t>(bits ^ (bits >> 32));
}

}  // namespace

int32_t QuillHash(const DeferredChange& value) { return IdentityHash(value.identity); }
void QuillText(std::string& out, const DeferredChange& value) { out += DeferredText(value.job.lock()); }
int32_t QuillHash(const OnCompleteActions& value) { return IdentityHash(&value); }
void QuillText(std::string& out, const OnCompleteActions& value) {
  out += "[" + std::to_string(value.actions.size()) + " actions]";
}
int32_t QuillHash(const SlowChangeReporterHolder& value) { return IdentityHash(&value); }
void QuillText(std::string& out, const SlowChangeReporterHolder&) { out += "SlowChangeReporter"; }

const openmap::Key<DeferredChange, ChangeScope>& DeferredChangeKey() {
  static const auto* key = new openmap::Key<DeferredChange, ChangeScope>("DeferredChangeKey");
  return *key;
}
const openmap::Key<std::shared_ptr<tracing::Span>, ChangeScope>& SpanChangeKey() {
  static const auto* key = new openmap::Key<std::shared_ptr<tracing::Span>, ChangeScope>("SpanChangeKey");
  return *key;
}
const openmap::Key<OnCompleteActions, ChangeScope>& OnCompleteKey() {
  static const auto* key = new openmap::Key<OnCompleteActions, ChangeScope>("OnCompleteKey");
  return *key;
}
const KernelMetaKey<SlowChangeReporterHolder>& SlowChangeReporterKernelKey() {
  static const auto* key = new KernelMetaKey<SlowChangeReporterHolder>("SlowChangeReporterKernelKey");
  return *key;
}

void OnComplete(const ChangeScope& scope, std::function<void(const TransactorPtr&)> action) {
  OnCompleteActions actions = scope.meta().get(OnCompleteKey()).value_or(OnCompleteActions{});
  actions.actions.push_back(std::move(action));
  scope.meta().set(OnCompleteKey(), std::move(actions));
}

const util::logging::KLogger& TransactorFuncs::Log() {
  static const util::logging::KLogger log = util::logging::KLoggers::Logger("Transactor");
  return log;
}

// A request posted to the kernel's mailbox, with its answer. It lives in the frame of the submitting
// call, which stays until the loop has answered: the loop writes the answer, then moves `phase` to
// kAnswered, its last touch of the record unless the submitter had suspended (kSuspended): then it
// resumes the submitter through its dispatcher.
//
// The submitter and the loop often run on cores that share no cache, where each line that one writes
// and the other then reads costs a transfer of a few hundred nanoseconds on the path of every change.
// So the answer of a caught-up change (the failure or the change's database) shares the one line that
// the submitter watches, and the submitter hands the database it no longer needs to the loop: the loop
// made every count on it, and dropping it there leaves the submitter no count to change.
struct alignas(64) MailedRequest {
  static constexpr int kPending = 0;
  static constexpr int kSuspended = 1;
  static constexpr int kAnswered = 2;
  MailedRequest(InlineChangeBody body, bool answersChange) : f(body), answersChange(answersChange) {}
  // The first line, which the loop reads as it takes the request.
  InlineChangeBody f;
  tendrildb::DbContext::Slot spent;  // the submitter's database until the change: the loop drops it once applied
  const bool answersChange;          // changeSuspend: answers the change; changeAndCatchUp: only its database
  // The answer's line, which the submitter watches.
  alignas(64) std::atomic<int> phase{kPending};
  std::exception_ptr failure;
  DbPtr db;                        // the change's database, when only that is answered
  std::coroutine_handle<> waiter;  // set before the move to kSuspended
  const runtime::Context* waiterContext = nullptr;
  std::optional<Change> change;  // the change, when it is answered

  void Answer() {
    if (phase.exchange(kAnswered, std::memory_order_acq_rel) == kSuspended) runtime::ResumeIn(*waiterContext, waiter);
  }
};

namespace {

// co_await AnswerOf(request, mailbox): waits for the loop's answer without watching the waiter's
// cancellation (the body may refer to the waiter's frame), on the waiter's thread for a moment first;
// past that the waiter suspends and the answer resumes it.
class AnswerOf : public runtime::BindsOwnView {
 public:
  AnswerOf(MailedRequest& request, const std::atomic<uintptr_t>& mailbox) : request_(request), mailbox_(mailbox) {}
  bool await_ready() const noexcept { return false; }
  template <runtime::RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const runtime::Context* context = h.promise().context();
    if (!WatchForAnswer()) {
      request_.waiter = h;
      request_.waiterContext = context;
      int pending = MailedRequest::kPending;
      if (request_.phase.compare_exchange_strong(pending, MailedRequest::kSuspended, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
        return true;
      }
    }
    // A waiter that is answered the change goes on in place bound to its source's newest database, as a
    // resumption would bind it; one answered only the change's database binds that itself.
    if (request_.answersChange) runtime::ApplyThreadContextInPlace(context);
    return false;
  }
  void await_resume() const noexcept {}

 private:
  bool Answered() const { return request_.phase.load(std::memory_order_acquire) == MailedRequest::kAnswered; }
  // The watch yields its CPU only while the request waits in the mailbox, for the loop to run. Once the
  // loop has taken it, the loop runs the change on a CPU of its own: a yield, a system call of about a
  // microsecond here, would only make the answer be seen late. Before the first yield the mailbox is not
  // looked at: the loop's hand on its line would wait for each look.
  bool WatchForAnswer() const {
    const auto started = std::chrono::steady_clock::now();
    const auto answered = [this] { return Answered(); };
    const auto takenOrAnswered = [this] {
      return mailbox_.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(&request_) || Answered();
    };
    return runtime::WatchFor(started, runtime::kWatchBeforeYield, runtime::kWatchBeforeYield, answered) ||
           (runtime::WatchFor(started, kSubmitterWatch, runtime::kWatchBeforeYield, takenOrAnswered) &&
            runtime::WatchFor(started, kSubmitterWatch, kSubmitterWatch, answered));
  }

  MailedRequest& request_;
  const std::atomic<uintptr_t>& mailbox_;  // the kernel's: holds the request until the loop takes it
};

}  // namespace

class Kernel final : public Transactor, public std::enable_shared_from_this<Kernel> {
 public:
  Kernel(TransactorOptions options, util::UID id, std::shared_ptr<MutableDbSource> source, tendrildb::EntityPtr timestamp)
      : options_(std::move(options)),
        kernelId_(std::move(id)),
        text_("Kernel@" + kernelId_.toString()),
        source_(std::move(source)),
        timestamp_(std::move(timestamp)),
        dbSource_(source_->readOnly()),
        broadcast_(1 + static_cast<size_t>(std::max(options_.logBufferSize, 0))),
        log_(SubscriptionFuncs::logSubscription(broadcast_.AsFlow())),
        priority_(1000),
        background_(32),
        applied_(source_->latest()) {}

  KernelMeta& meta() const override { return meta_; }
  const DbSourcePtr& dbSource() const override { return dbSource_; }
  const runtime::Flow<SubscriptionEvent>& log() const override { return log_; }
  const MiddlewarePtr& middleware() const override { return options_.middleware; }
  std::string Text() const override { return text_; }

  Task<Change> changeSuspend(tendrildb::ChangeBody f) const override;
  Task<void> changeAndCatchUp(InlineChangeBody f, DbSourcePtr source) const override;

  // The loop, on the kernel thread.
  Task<void> Loop() const;
  // A request from a lane: run unless its submitter abandoned it.
  void Handle(const ChangeTaskPtr& task, int64_t& sequence, const runtime::Context& context) const;
  // A request from the mailbox: run unless the loop is cancelled, and answered.
  void Handle(MailedRequest& request, const runtime::Job* loopJob, int64_t& sequence, const runtime::Context& context) const;
  // Runs one change whose result handle is `resultJob`: answers the change, or null with `failure` set.
  std::optional<Change> Apply(const tendrildb::ChangeBody& f, const runtime::JobPtr& resultJob,
                              const std::shared_ptr<tracing::Span>& causeSpan, int64_t& sequence,
                              const runtime::Context& context, std::exception_ptr& failure) const;
  // Logs a failure that is not a cancellation.
  void LogFailure(const std::exception_ptr& failure) const {
    if (!runtime::IsCancellation(failure)) TransactorFuncs::Log().Error(text_ + " change has failed", failure);
  }
  // Once answered: releases the pushed-out events when they have piled up.
  void ReleaseWhenMany() const {
    if (dropped_.size() >= kMostDeferredDrops) dropped_.clear();
  }
  // Opens the mailbox and watches it and the doorbell until a request is posted or the doorbell has
  // rung past `seen`; meanwhile frees pushed-out events one by one. Answers the posted request, if any,
  // with the mailbox shut again, and whether to look at the lanes again (false: the watch ran out or the
  // loop is cancelled).
  struct Watched {
    MailedRequest* posted;
    bool again;
  };
  Watched WatchForRequest(uint64_t seen, const runtime::Job* loopJob) const;
  // Posts a request to the open mailbox; false when it is shut.
  bool Post(MailedRequest& request) const {
    uintptr_t open = kOpen;
    return wake_.mailbox.compare_exchange_strong(open, reinterpret_cast<uintptr_t>(&request), std::memory_order_acq_rel,
                                                 std::memory_order_relaxed);
  }
  // Tells a loop that watches for requests that one was sent (or a lane was closed).
  void Ring() const { wake_.doorbell.fetch_add(1, std::memory_order_release); }
  // The hand-over through the background lane, for a submitter that found the mailbox shut.
  Task<void> Send(tendrildb::ChangeBody f, const runtime::CompletableDeferred<Change>& result) const;
  void Emit(TransactorEvent event) const {
    std::vector<TransactorEvent> dropped;
    Emit(std::move(event), dropped);
  }
  void Emit(TransactorEvent event, std::vector<TransactorEvent>& dropped) const {
    if (!broadcast_.TryEmit(std::move(event), dropped)) {
      throw util::IllegalStateException("changeFlow should have been created with drop-oldest");
    }
  }
  // Fails the result of every buffered request, then cancels the channel.
  static void Drop(const runtime::Channel<ChangeTaskPtr>& channel, std::exception_ptr cause) {
    channel.Close(cause);
    while (true) {
      auto taken = channel.TryReceive();
      if (!taken.IsSuccess()) break;
      taken.Value()->resultDeferred.CompleteExceptionally(
          runtime::AsCancellation(cause, "The kernel has ended before taking the change"));
    }
    channel.Cancel(cause);
  }

  TransactorOptions options_;
  util::UID kernelId_;
  std::string text_;
  std::shared_ptr<MutableDbSource> source_;
  // The one timestamp entity, made by the initial database: every change counts on it without a look-up.
  tendrildb::EntityPtr timestamp_;
  DbSourcePtr dbSource_;
  Broadcast<TransactorEvent> broadcast_;
  runtime::Flow<SubscriptionEvent> log_;
  runtime::Channel<ChangeTaskPtr> priority_;
  runtime::Channel<ChangeTaskPtr> background_;
  // The loop's: events pushed out of the log, freed while it waits for the next request (or after a
  // change once they are kMostDeferredDrops) and all before it waits in the select or ends.
  mutable std::vector<TransactorEvent> dropped_;
  static constexpr size_t kMostDeferredDrops = 64;
  // The loop's wake-up, on a line of its own (the watching loop looks at this one line). The mailbox is
  // open (kOpen) only while the loop watches for requests with both lanes empty: a submitter posts its
  // request there with one compare-and-set, and the loop shuts it again with an exchange that answers
  // what was posted. Shut (kShut), while the loop runs a change, sleeps in the select or has ended,
  // submitters use the background lane and ring the doorbell.
  struct alignas(64) Wake {
    std::atomic<uintptr_t> mailbox{kShut};
    std::atomic<uint64_t> doorbell{0};
  };
  static constexpr uintptr_t kShut = 0;
  static constexpr uintptr_t kOpen = 1;
  mutable Wake wake_;
  mutable DbPtr applied_;  // the loop's: the database it published last
  runtime::JobPtr loopJob_;  // set before the kernel is handed out
  mutable KernelMeta meta_;
  std::string threadName_;
};

// A request posted to the open mailbox is taken by the watching loop at once: it needs no buffer, no
// rendezvous and no allocation, since the submitter's frame, which holds it, waits for the result.
Task<Change> Kernel::changeSuspend(tendrildb::ChangeBody f) const {
  co_await runtime::EnsureActive();
  MailedRequest mailed(InlineChangeBody(std::cref(f)), true);
  if (Post(mailed)) {
    // Handed over: the change is the kernel's now. Its failure is rethrown here, in the caller's stretch.
    co_await AnswerOf(mailed, wake_.mailbox);
    if (mailed.failure) std::rethrow_exception(runtime::HandOver(mailed.failure));
    co_return std::move(*mailed.change);
  }
  runtime::CompletableDeferred<Change> result;
  co_await Send(std::move(f), result);
  co_await ResultWait(result.job());
  if (const auto failure = result.Failure()) std::rethrow_exception(runtime::HandOver(failure));
  co_return result.Get();
}

// A caller whose thread reads this kernel's source through a bound context gives its database up with
// the request and binds the change's database from the answer. Other callers take changeSuspend's way
// and catch up as it answers.
Task<void> Kernel::changeAndCatchUp(InlineChangeBody f, DbSourcePtr source) const {
  co_await runtime::EnsureActive();
  const std::shared_ptr<tendrildb::DbContext> bound = tendrildb::DbContext::threadBoundOrNull();
  if (source == dbSource_ && bound && bound->dbSource().get() == source.get()) {
    MailedRequest mailed(f, false);
    mailed.spent = bound->take();
    if (Post(mailed)) {
      co_await AnswerOf(mailed, wake_.mailbox);
      if (!mailed.failure) {
        // A waiter that was resumed has a fresh context bound, with the source's newest database.
        if (tendrildb::DbContext::threadBoundOrNull() == bound) bound->set(std::move(mailed.db));
        co_return;
      }
      // Failed: the thread reads the source's newest database again, as after any wait.
      const runtime::Context context = co_await runtime::CurrentContext();
      runtime::ApplyThreadContextInPlace(&context);
      std::rethrow_exception(runtime::HandOver(mailed.failure));
    }
    bound->restore(std::move(mailed.spent));
  }
  Change change = co_await changeSuspend(std::cref(f));
  co_await DbSourceFuncs::catchUpTo(std::move(source), std::move(change.dbAfter));
}

// The hand-over is an atomic claim of the request's rendezvous: the loop completes it when it takes the
// request (pending to running), a submitter cancelled while sending fails it (pending to abandoned).
// Whichever comes first wins, so neither side waits for the other.
Task<void> Kernel::Send(tendrildb::ChangeBody f, const runtime::CompletableDeferred<Change>& result) const {
  runtime::CompletableDeferred<void> rendezvous;
  auto task = std::make_shared<const ChangeTask>(
      ChangeTask{std::make_shared<const tendrildb::ChangeBody>(std::move(f)), rendezvous, result, tracing::Span::Noop()});
  // A request that fits the buffer (or meets the waiting loop) is handed over without a wait.
  if (background_.TrySend(task).IsSuccess()) {
    Ring();
    co_return;
  }
  std::exception_ptr sendFailure;
  try {
    co_await background_.Send(task);
    Ring();
  } catch (...) {
    // No cancellation is rethrown first, on purpose: it is kept like any failure and rethrown below, once
    // the request's fate is settled.
    sendFailure = std::current_exception();
  }
  if (sendFailure) {
    // A send can fail after its request was delivered. When the loop has claimed it already, the body
    // (which may refer to the caller's frame) runs: the caller stays until it has run, then fails.
    if (!rendezvous.CompleteExceptionally(runtime::MakeError<runtime::CancellationException>("Suspending change is cancelled"))) {
      co_await runtime::JoinNonCancellable(result.job());
    }
    std::rethrow_exception(sendFailure);
  }
}

Task<void> Kernel::Loop() const {
  std::exception_ptr failure;
  try {
    co_await tracing::TracingFuncs::SpannedScope("kernel changes", [&]() -> Task<void> {
      int64_t sequence = 1;
      const runtime::Context context = co_await runtime::CurrentContext();
      runtime::Job* const loopJob = context.job();
      while (true) {
        // Requests that wait already are taken without a select, the priority lane first; a cancelled
        // loop leaves them to the select, which ends it.
        if (!loopJob || loopJob->IsActive()) {
          const uint64_t seen = wake_.doorbell.load(std::memory_order_acquire);
          auto ready = priority_.TryReceive();
          if (!ready.IsSuccess()) ready = background_.TryReceive();
          if (ready.IsSuccess()) {
            Handle(ready.Value(), sequence, context);
            continue;
          }
          const Watched watched = WatchForRequest(seen, loopJob);
          if (watched.posted) Handle(*watched.posted, loopJob, sequence, context);
          if (watched.again) continue;
        }
        dropped_.clear();
        const bool priorityOpen = !priority_.IsClosedForReceive();
        const bool backgroundOpen = !background_.IsClosedForReceive();
        if (!priorityOpen && !backgroundOpen) break;
        std::optional<ChangeTaskPtr> taken;
        if (priorityOpen && backgroundOpen) {
          auto fromPriority = priority_.OnReceive();
          auto fromBackground = background_.OnReceive();
          const int winner = co_await runtime::Select(fromPriority, fromBackground);
          auto& got = winner == 0 ? fromPriority.result() : fromBackground.result();
          if (got.IsSuccess()) taken = std::move(got.Value());
        } else {
          auto got = co_await (priorityOpen ? priority_ : background_).ReceiveCatching();
          if (got.IsSuccess()) taken = std::move(got.Value());
        }
        if (taken) Handle(*taken, sequence, context);
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  dropped_.clear();
  Drop(priority_, failure);
  Drop(background_, failure);
  if (failure) std::rethrow_exception(failure);
}

Kernel::Watched Kernel::WatchForRequest(uint64_t seen, const runtime::Job* loopJob) const {
  wake_.mailbox.store(kOpen, std::memory_order_release);
  const auto woken = [&] {
    return wake_.mailbox.load(std::memory_order_acquire) != kOpen ||
           wake_.doorbell.load(std::memory_order_acquire) != seen || (loopJob && !loopJob->IsActive());
  };
  const auto freeOne = [&] {
    if (!dropped_.empty()) dropped_.pop_back();
  };
  const bool rung = runtime::WatchFor(std::chrono::steady_clock::now(), kLoopWatch, runtime::kWatchBeforeYield, woken, freeOne);
  const uintptr_t posted = wake_.mailbox.exchange(kShut, std::memory_order_acq_rel);
  const bool active = !loopJob || loopJob->IsActive();
  if (posted == kOpen) return {nullptr, rung && active};
  // A request posted is the kernel's: a cancelled loop fails it (as the buffered ones) as it ends.
  return {reinterpret_cast<MailedRequest*>(posted), true};
}

void Kernel::Handle(const ChangeTaskPtr& task, int64_t& sequence, const runtime::Context& context) const {
  const auto& result = task->resultDeferred;
  // A request its submitter abandoned is dropped; one completed beforehand (by hand) runs.
  if (!task->rendezvous.Complete()) {
    if (auto abandoned = task->rendezvous.Failure()) {
      LogFailure(abandoned);
      result.CompleteExceptionally(abandoned);
      return;
    }
  }
  std::exception_ptr failure;
  if (auto change = Apply(*task->f, result.job(), task->causeSpan, sequence, context, failure)) {
    result.Complete(std::move(*change));
  } else {
    // Logged before the submitter can see it, so no other thread holds the failure while it is read.
    LogFailure(failure);
    result.CompleteExceptionally(failure);
  }
  ReleaseWhenMany();
}

void Kernel::Handle(MailedRequest& request, const runtime::Job* loopJob, int64_t& sequence,
                    const runtime::Context& context) const {
  // The request's result handle, for the change's meta, completes as the request is answered.
  const runtime::JobPtr resultJob = runtime::Job::Create();
  std::optional<Change> change;
  if (!loopJob || loopJob->IsActive()) {
    change = Apply(std::cref(request.f), resultJob, NoCauseSpan(), sequence, context, request.failure);
  } else {
    request.failure = runtime::AsCancellation(loopJob->CancellationCause(), "The kernel has ended before taking the change");
  }
  // Dropped here once the submitter has its answer: what it gave up, and what it does not take.
  tendrildb::DbContext::Slot spent;
  if (change) {
    resultJob->Complete();
    spent = std::move(request.spent);
    if (request.answersChange) {
      request.change = std::move(change);
    } else {
      request.db = std::move(change->dbAfter);
    }
  } else {
    LogFailure(request.failure);
    resultJob->CompleteExceptionally(request.failure);
  }
  request.Answer();
  ReleaseWhenMany();
}

std::optional<Change> Kernel::Apply(const tendrildb::ChangeBody& f, const runtime::JobPtr& resultJob,
                                    const std::shared_ptr<tracing::Span>& causeSpan, int64_t& sequence,
                                    const runtime::Context& context, std::exception_ptr& failure) const {
  // The oldest event that each change pushes out of the log holds a database version. It is released
  // on this thread, which allocated its nodes, after the submitter has its result, and mostly while the
  // loop waits for the next request: freed on another thread, the nodes would go back to this thread's
  // heap through its slow paths, and every allocation of the next changes would take them.
  std::vector<TransactorEvent>& dropped = dropped_;
  try {
    const auto started = std::chrono::steady_clock::now();
    // The loop is the source's one writer, so the database it applied last is the source's newest;
    // read from the loop's own copy, the source's lock is left to the readers that take it meanwhile.
    const DbPtr base = applied_;
    const auto& middleware = *options_.middleware;
    Change change = tendrildb::ChangeFuncs::change(
        base, options_.defaultPart, options_.registerEntityTypeOnEntityCreation, [&](const ChangeScope& scope) {
          scope.meta().set(DeferredChangeKey(), DeferredChange{resultJob});
          scope.meta().set(SpanChangeKey(), tracing::TlFuncs::GetCurrentSpan());
          middleware.performChange(scope, f);
          const auto& type = DbTimestampType::get();
          scope.set(*timestamp_, type.timestamp, type.timestamp.getValue(*timestamp_) + 1);
        });
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // The reporter is looked up for a slow change only: most are not.
    if (ChangeFuncs::isSlow(elapsed)) {
      const auto reporter = meta_.get(SlowChangeReporterKernelKey());
      ChangeFuncs::checkDuration(context, reporter ? &reporter->report : nullptr, elapsed, causeSpan);
    }
    TransactorFuncs::Log().Trace([&] {
      return fmt::format("[{}] broadcasting change [{} -> {}] {}", text_, TimestampFuncs::timestamp(change.dbBefore),
                         TimestampFuncs::timestamp(change.dbAfter), change.toString());
    });
    source_->set(change.dbAfter);
    applied_ = change.dbAfter;
    Emit(SequentialChange{sequence++, change}, dropped);
    if (const auto actions = change.meta.get(OnCompleteKey())) {
      const TransactorPtr self = shared_from_this();
      for (const auto& action : actions->actions) {
        const auto remembered = tendrildb::DbContext::threadBoundOrNull();
        try {
          tendrildb::DbContext::bindToThread(std::make_shared<tendrildb::DbContext>(change.dbAfter));
          action(self);
        } catch (...) {
          quill::runtime::RethrowCancellation();
          TransactorFuncs::Log().Error("ChangeScope.onComplete action failed", std::current_exception());
        }
        tendrildb::DbContext::bindToThread(remembered);
      }
    }
    return change;
  } catch (...) {
    failure = std::current_exception();
  }
  return std::nullopt;
}

runtime::Task<void> TransactorFuncs::withTransactorRunning(TransactorOptions options, KernelBody body) {
  co_await withTransactorGiving<void>(std::move(options), std::move(body));
}

util::async::Resource<TransactorPtr> TransactorFuncs::transactor(TransactorOptions options) {
  return util::async::ResourceFuncs::MakeResource<TransactorPtr>(
      [options](runtime::Scope, util::async::Emitter<TransactorPtr> emit) -> Task<util::async::Proof> {
        auto body = [&]() -> Task<util::async::Proof> {
          util::UID id = util::UID::random();
          // The initial database: the timestamp entity, the kernel's types and the middleware's own.
          const auto& middleware = *options.middleware;
          const DbPtr initialDb =
              tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), options.defaultPart,
                                             options.registerEntityTypeOnEntityCreation,
                                             [&](const ChangeScope& scope) {
                                               middleware.performChange(scope, [&](const ChangeScope& s) {
                                                 s.withDefaultPart(1, [](const ChangeScope& p) {
                                                   const auto& type = DbTimestampType::get();
                                                   p.register_(type);
                                                   type.new_(p, [&](tendrildb::EntityBuilder::Target& t) {
                                                     t.set(type.timestamp, int64_t{0});
                                                   });
                                                 });
                                                 for (const auto* mixin : options.initialMixins) s.registerMixin(*mixin);
                                                 CascadeDeleteFuncs::registerRetractionRelations(s);
                                                 middleware.initDb(s);
                                               });
                                             })
                  .dbAfter;
          auto source = MutableDbSource::Create("kernel " + id.toString(), initialDb);
          tendrildb::EntityPtr timestamp;
          {
            const tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(initialDb));
            timestamp = DbTimestampType::get().single();
          }
          auto kernel = std::make_shared<Kernel>(options, id, source, std::move(timestamp));
          kernel->Emit(Init{0, initialDb});
          kernel->threadName_ = "Kernel event loop thread " + id.toString();
          auto dispatcher = runtime::SingleThreadDispatcher::Create(kernel->threadName_, runtime::kMaxThreadPriority);
          const Transactor* marker = kernel.get();
          dispatcher->Dispatch([marker] { kernel_of_this_thread = marker; });

          runtime::Scope self = co_await runtime::CurrentScope();
          auto loop = [kernel]() -> Task<void> { co_await kernel->Loop(); };
          runtime::JobPtr loopJob = self.Launch(
              loop, runtime::LaunchOptions(runtime::Context(dispatcher) +
                                               runtime::Context(std::make_shared<runtime::TaskName>("Transactor loop " + kernel->text_)),
                                           runtime::Start::kDefault));
          kernel->loopJob_ = loopJob;
          loopJob->InvokeOnCompletion([kernel](std::exception_ptr cause) {
            kernel->Emit(TheEnd{cause});
            kernel->source_->close(cause);
          });

          std::exception_ptr ended;
          std::optional<util::async::Proof> proof;
          try {
            proof.emplace(co_await emit(kernel));
          } catch (...) {
            ended = std::current_exception();
          }
          Log().Info([&] { return "shutting down kernel " + kernel->text_; });
          kernel->priority_.Close(ended);
          kernel->background_.Close(ended);
          kernel->Ring();
          co_await runtime::CancelAndJoin(loopJob);
          dispatcher->Dispatch([marker] {
            if (kernel_of_this_thread == marker) kernel_of_this_thread = nullptr;
          });
          // The thread ends once it has run what is queued; it is joined on the blocking pool.
          auto join = [&dispatcher]() -> Task<void> {
            dispatcher->Join();
            co_return;
          };
          co_await runtime::WithContext(runtime::Context(runtime::dispatchers::Blocking()), join);
          if (ended) std::rethrow_exception(ended);
          co_return *proof;
        };
        co_return co_await tracing::TracingFuncs::SpannedScope("withKernel", body);
      });
}

Task<TransactorPtr> TransactorFuncs::transactor() {
  const runtime::Context context = co_await runtime::CurrentContext();
  co_return DbSourceFuncs::transactor(context);
}

bool TransactorFuncs::isKernelThread(const Transactor& kernel) { return kernel_of_this_thread == &kernel; }
std::string TransactorFuncs::text(const Transactor& kernel) { return kernel.Text(); }
std::string TransactorFuncs::threadName(const Transactor& kernel) { return static_cast<const Kernel&>(kernel).threadName_; }
const util::UID& TransactorFuncs::kernelId(const Transactor& kernel) { return static_cast<const Kernel&>(kernel).kernelId_; }
runtime::Channel<ChangeTaskPtr> TransactorFuncs::priorityDispatchChannel(const Transactor& kernel) {
  return static_cast<const Kernel&>(kernel).priority_;
}
runtime::Channel<ChangeTaskPtr> TransactorFuncs::backgroundDispatchChannel(const Transactor& kernel) {
  return static_cast<const Kernel&>(kernel).background_;
}
runtime::JobPtr TransactorFuncs::loopJob(const Transactor& kernel) { return static_cast<const Kernel&>(kernel).loopJob_; }
runtime::Flow<TransactorEvent> TransactorFuncs::changeFlow(const Transactor& kernel) {
  return static_cast<const Kernel&>(kernel).broadcast_.AsFlow();
}
std::optional<TransactorEvent> TransactorFuncs::newestEvent(const Transactor& kernel) {
  return static_cast<const Kernel&>(kernel).broadcast_.Newest();
}

}  // namespace quill::kernel
