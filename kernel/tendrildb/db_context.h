#pragma once
// DbContext: the holder of the query API that code without an explicit database reads through. One
// context is bound per thread; a change binds its own for its run and the kernel's task context
// re-binds the current one on every resume of a task.

#include "kernel/base/context_element.h"
#include "kernel/tendrildb/q.h"

#include <exception>
#include <memory>
#include <variant>

namespace tendrildb {

class DbContext : public std::enable_shared_from_this<DbContext> {
 public:
  // The marker a change leaves in its context when it ends.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  static constexpr Closed CloseMarker{};
  using Slot = std::variant<std::monostate, QPtr, Closed, std::exception_ptr>;

  explicit DbContext(QPtr q, std::shared_ptr<const void> dbSource = nullptr)
      : slot_(std::move(q)), dbSource_(std::move(dbSource)) {}

  // The current query API; fails for a closed or poisoned context.
  QPtr impl() const;
  const Slot& privateValue() const { return slot_; }
  const std::shared_ptr<const void>& dbSource() const { return dbSource_; }

  void set(QPtr q) { slot_ = std::move(q); }
  void poison(std::exception_ptr failure) { slot_ = std::move(failure); }
  void close() { slot_ = CloseMarker; }
  // Puts back a slot read earlier with privateValue (or taken with take).
  void restore(Slot slot) { slot_ = std::move(slot); }
  // Empties the slot and gives what it held.
  Slot take() { return std::exchange(slot_, Slot{}); }

  // The context bound to this thread; OutOfDbContext when there is none.
  static std::shared_ptr<DbContext> threadBound();
  static std::shared_ptr<DbContext> threadBoundOrNull();
  // Binds `context` (or nothing) to this thread and returns what was bound before.
  static std::shared_ptr<DbContext> bindToThread(std::shared_ptr<DbContext> context);

 private:
  Slot slot_;
  std::shared_ptr<const void> dbSource_;
};

// Binds a context to this thread for its lifetime and then restores the previous binding, also when
// the scope is left by a failure.
class ScopedDbContext {
 public:
  explicit ScopedDbContext(std::shared_ptr<DbContext> context)
      : previous_(DbContext::bindToThread(std::move(context))) {}
  ~ScopedDbContext() { DbContext::bindToThread(std::move(previous_)); }
  ScopedDbContext(const ScopedDbContext&) = delete;
  ScopedDbContext& operator=(const ScopedDbContext&) = delete;

 private:
  std::shared_ptr<DbContext> previous_;
};

// The task-context element that binds a database context to the thread of its task on every resume
// and puts the thread's previous binding back when the task leaves it.
class DbContextElement final : public quill::runtime::ThreadContextElement {
 public:
  static constexpr quill::runtime::ContextKey kKey{"DbContext"};
  explicit DbContextElement(std::shared_ptr<DbContext> context) : context_(std::move(context)) {}

  const quill::runtime::ContextKey* key() const override { return &kKey; }
  std::any UpdateThreadContext() const override;
  void RestoreThreadContext(std::any old_state) const override;
  const std::shared_ptr<DbContext>& context() const { return context_; }

 private:
  std::shared_ptr<DbContext> context_;
};

}  // namespace tendrildb
