/*
 * Keeps the current database in one state variable and carries it to the threads that run tasks.
 * After close, flow and latest rethrow the stored cause and set throws. On a resume the context
 * element binds the newest database and puts what it found on a per-thread stack; when the task
 * leaves, it takes that entry back, so both calls must run on the same thread. catchUp waits on
 * the flow for a timestamp, then raises the thread's own view to it.
 */
#include "kernel/transactor/db_source.h"

#include "kernel/runtime/recycling.h"
#include "kernel/tracing/span.h"

#include <vector>

namespace quill::kernel {

namespace {

class ReadOnlyDbSource final : public DbSource {
 public:
  explicit ReadOnlyDbSource(std::shared_ptr<const MutableDbSource> source) : source_(std::move(source)) {}
  const std::string& debugName() const override { return source_->debugName(); }
  runtime::Flow<DbPtr> flow() const override { return source_->flow(); }
  DbPtr latest() const override { return source_->latest(); }

 private:
  std::shared_ptr<const MutableDbSource> source_;
};

std::exception_ptr SnapshotFailure(std::exception_ptr cause) {
  return std::make_exception_ptr(util::Error("Failed to obtain latest db snapshot", std::move(cause)));
}

bool IsPoisoned(const tendrildb::DbContext& context) {
  return std::holds_alternative<std::exception_ptr>(context.privateValue());
}

// What a resumption on this thread found bound, kept until it leaves the thread, innermost last. The
// state a resumption hands back is its depth here, which std::any holds without an allocation.
thread_local std::vector<std::shared_ptr<tendrildb::DbContext>> put_aside;
// A resumption's context lives until the task leaves the thread again, mostly on this thread.
std::shared_ptr<tendrildb::DbContext> NewContext(const DbSourcePtr& source) {
  return std::allocate_shared<tendrildb::DbContext>(runtime::detail::RecyclingAllocator<tendrildb::DbContext>(), nullptr, source);
}

}  // namespace

std::string MutableDbSource::Text(const State& state) {
  if (const auto* live = std::get_if<NotTerminated>(&state)) return "NotTerminated(db=" + live->db->toString() + ")";
  return "Terminated(cause=" + tracing::ErrorText(std::get<Terminated>(state).cause) + ")";
}

// The private constructor is out of make_shared's reach, and readOnly's shared_from_this works
// only on an object that a shared_ptr owns.
std::shared_ptr<MutableDbSource> MutableDbSource::Create(std::string debugName, DbPtr initial) {
  return std::shared_ptr<MutableDbSource>(new MutableDbSource(std::move(debugName), std::move(initial)));
}

runtime::Flow<DbPtr> MutableDbSource::flow() const {
  auto states = state_.Watch();
  return runtime::MakeFlow<DbPtr>([states](runtime::FlowCollector<DbPtr>& out) -> runtime::Task<void> {
    co_await states.Collect([&out](State state) -> runtime::Task<void> {
      // Termination reaches a collector as the exception close stored, not as a normal end of the
      // flow.
      if (auto* terminated = std::get_if<Terminated>(&state)) std::rethrow_exception(terminated->cause);
      co_await out.Emit(std::get<NotTerminated>(state).db);
    });
  });
}

DbPtr MutableDbSource::latest() const {
  const State state = state_.Get();
  if (const auto* terminated = std::get_if<Terminated>(&state)) std::rethrow_exception(terminated->cause);
  return std::get<NotTerminated>(state).db;
}

void MutableDbSource::set(DbPtr db) const {
  state_.Update([&db](const State& current) -> State {
    if (!std::holds_alternative<NotTerminated>(current)) throw util::IllegalStateException("db source is already terminated");
    return NotTerminated{std::move(db)};
  });
}

void MutableDbSource::close(std::exception_ptr cause) const {
  if (!cause) cause = std::make_exception_ptr(util::Error("DbSource is terminated"));
  while (true) {
    const State current = state_.Get();
    if (std::holds_alternative<Terminated>(current)) return;
    // The exchange fails when a set or another close got in since the read. The next round retries
    // against the new database, or finds the source terminated and leaves the first cause in
    // place.
    if (state_.CompareAndSet(current, Terminated{cause})) return;
  }
}

DbSourcePtr MutableDbSource::readOnly() const { return std::make_shared<const ReadOnlyDbSource>(shared_from_this()); }

std::any DbSourceContextElement::UpdateThreadContext() const {
  std::shared_ptr<tendrildb::DbContext> previous = tendrildb::DbContext::threadBoundOrNull();
  // The bound context is kept only when the flag is set, there is one, and it has no source. One
  // that came from a source is replaced even with the flag set.
  if (!keepExplicitContext_ || !previous || previous->dbSource()) {
    std::shared_ptr<tendrildb::DbContext> fresh = NewContext(dbSource_);
    try {
      fresh->set(dbSource_->latest());
    } catch (...) {
      // The failure goes into the context instead of being thrown, so the task still resumes and
      // its stack entry is still pushed.
      fresh->poison(SnapshotFailure(std::current_exception()));
    }
    if (guard_) {
      if (auto failure = guard_()) fresh->poison(std::move(failure));
    }
    tendrildb::DbContext::bindToThread(std::move(fresh));
  }
  // Pushed even when null or left bound, so that each completed update has its own entry. With one
  // entry already there this returns 2; restoring 2 takes index 1 and cuts the stack back to one.
  put_aside.push_back(std::move(previous));
  return put_aside.size();
}

void DbSourceContextElement::RestoreThreadContext(std::any old_state) const {
  // Entries above this resumption's belong to scopes that never ended (a failed update): dropped.
  const size_t depth = std::any_cast<size_t>(old_state);
  if (depth == 0 || depth > put_aside.size()) throw util::IllegalStateException("restoring a context that was not put aside");
  std::shared_ptr<tendrildb::DbContext> previous = std::move(put_aside[depth - 1]);
  put_aside.resize(depth - 1);
  // The source may have moved on while the inner task ran, so the outer context is refreshed
  // before it is bound again. One without a source keeps its database.
  if (previous && previous->dbSource()) {
    try {
      previous->set(DbSourceFuncs::sourceOf(*previous)->latest());
    } catch (...) {
      previous->poison(SnapshotFailure(std::current_exception()));
    }
  }
  tendrildb::DbContext::bindToThread(std::move(previous));
}

// The cast is unchecked: whatever a context holds as its source must really be a DbSource. A null
// source stays null.
DbSourcePtr DbSourceFuncs::sourceOf(const tendrildb::DbContext& context) {
  return std::static_pointer_cast<const DbSource>(context.dbSource());
}

DbSourcePtr DbSourceFuncs::dbSource(const runtime::Context& context) {
  auto element = context.Get<DbSourceContextElement>();
  if (!element) throw util::IllegalArgumentException("No DbSource in the task's context");
  return element->dbSource();
}

TransactorPtr DbSourceFuncs::transactor(const runtime::Context& context) {
  auto found = context.Get<const Transactor>();
  if (!found) throw util::IllegalArgumentException("No kernel in the task's context");
  return found;
}

runtime::Task<void> DbSourceFuncs::catchUpTo(DbSourcePtr dbSource, DbPtr db) {
  {
    const auto bound = tendrildb::DbContext::threadBound();
    if (IsPoisoned(*bound)) co_return;
    const auto* reads = std::get_if<tendrildb::QPtr>(&bound->privateValue());
    if (reads && reads->get() == db.get() && bound->dbSource().get() == dbSource.get()) co_return;
  }
  co_await catchUp(std::move(dbSource), TimestampFuncs::timestamp(db));
}

runtime::Task<void> DbSourceFuncs::catchUp(DbSourcePtr dbSource, int64_t timestamp) {
  {
    const auto bound = tendrildb::DbContext::threadBound();
    if (IsPoisoned(*bound)) co_return;
    // A view bound from this source holds one of its databases: the source is at least as new.
    if (TimestampFuncs::timestamp(bound->impl()) >= timestamp &&
        (bound->dbSource().get() == dbSource.get() || TimestampFuncs::timestamp(dbSource->latest()) >= timestamp)) {
      // For timestamp 7, a thread at 7 from this source returns here. A thread at 7 from another
      // source also needs this source's latest to be at 7, and waits below if that is at 5.
      co_return;
    }
  }
  auto reached = [timestamp](const DbPtr& db) { return TimestampFuncs::timestamp(db) >= timestamp; };
  const DbPtr db = co_await dbSource->flow().First(reached);
  co_await runtime::Yield();
  // Looked up again because the waits above may have moved the task to another thread or bound
  // another context.
  const auto bound = tendrildb::DbContext::threadBoundOrNull();
  if (!bound || IsPoisoned(*bound)) co_return;
  // The resumption may have bound a newer database than the awaited one: that one stays.
  if (TimestampFuncs::timestamp(bound->impl()) < TimestampFuncs::timestamp(db)) bound->set(db);
}

}  // namespace quill::kernel
