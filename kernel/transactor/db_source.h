#pragma once
// DB sources: the MutableDbSource the kernel publishes its databases through, its read-only view, the
// task-context element that binds the source's newest database to the thread of its task on every
// resume, and the wait for a timestamp.

#include "kernel/runtime/runtime.h"
#include "kernel/transactor/interfaces.h"
#include "kernel/tendrildb/db_context.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace quill::kernel {

class MutableDbSource final : public DbSource, public std::enable_shared_from_this<MutableDbSource> {
 public:
  struct NotTerminated {
    DbPtr db;
    bool operator==(const NotTerminated& o) const { return db == o.db || (db && o.db && *db == *o.db); }
  };
  struct Terminated {
    std::exception_ptr cause;
    bool operator==(const Terminated& o) const { return cause == o.cause; }
  };
  using State = std::variant<NotTerminated, Terminated>;
  // "NotTerminated(db=..)" or "Terminated(cause=..)"
  static std::string Text(const State& state);

  static std::shared_ptr<MutableDbSource> Create(std::string debugName, DbPtr initial);

  const std::string& debugName() const override { return debugName_; }
  runtime::Flow<DbPtr> flow() const override;
  DbPtr latest() const override;
  State state() const { return state_.Get(); }

  // IllegalStateException "db source is already terminated" after close.
  void set(DbPtr db) const;
  // The first cause stays; without one, "DbSource is terminated".
  void close(std::exception_ptr cause = nullptr) const;
  // A view that forwards the reads and offers no writes.
  DbSourcePtr readOnly() const;

 private:
  MutableDbSource(std::string debugName, DbPtr initial) : debugName_(std::move(debugName)), state_(NotTerminated{std::move(initial)}) {}
  std::string debugName_;
  runtime::StateVar<State> state_;
};

// Binds the source's newest database to the task's thread whenever the task runs there. With
// keepExplicitContext, a thread whose bound context belongs to no source (a change in progress)
// keeps it. A guard, when given, is asked at every binding: a failure it returns poisons the bound
// context (work bound to query matches poisons its reads once a match is gone).
class DbSourceContextElement final : public runtime::ThreadContextElement {
 public:
  using Guard = std::function<std::exception_ptr()>;
  static constexpr runtime::ContextKey kKey{"DbSource.ContextElement"};
  DbSourceContextElement(DbSourcePtr dbSource, bool keepExplicitContext, Guard guard = nullptr)
      : dbSource_(std::move(dbSource)), keepExplicitContext_(keepExplicitContext), guard_(std::move(guard)) {}

  const runtime::ContextKey* key() const override { return &kKey; }
  // "DbSourceContextElement(<debugName>)"
  std::string Text() const override { return "DbSourceContextElement(" + dbSource_->debugName() + ")"; }
  std::any UpdateThreadContext() const override;
  void RestoreThreadContext(std::any old_state) const override;

  const DbSourcePtr& dbSource() const { return dbSource_; }
  bool keepExplicitContext() const { return keepExplicitContext_; }
  bool guarded() const { return static_cast<bool>(guard_); }

 private:
  DbSourcePtr dbSource_;
  bool keepExplicitContext_;
  Guard guard_;
};

struct DbSourceFuncs {
  // The source a context's DbContext belongs to; contexts bound by sources hold the source itself.
  static DbSourcePtr sourceOf(const tendrildb::DbContext& context);
  // IllegalArgumentException when the context has no source element, or no kernel.
  static DbSourcePtr dbSource(const runtime::Context& context);
  static TransactorPtr transactor(const runtime::Context& context);
  // Waits until the source and the thread's database are at `timestamp` or later; the thread then
  // reads a database at least that new.
  static runtime::Task<void> catchUp(DbSourcePtr dbSource, int64_t timestamp);
  // catchUp to the timestamp of `db`, done at once without reading a timestamp when the thread reads
  // `db` itself from this source, or its view is poisoned.
  static runtime::Task<void> catchUpTo(DbSourcePtr dbSource, DbPtr db);
};

}  // namespace quill::kernel
