/*
 * Keeps one database context per thread and reads the query API out of a context's slot. Binding
 * returns the previous context, which the binder must keep and bind again afterwards;
 * DbContextElement carries it from its update call to its restore call.
 */
#include "kernel/tendrildb/db_context.h"

#include "kernel/base/cancellation.h"
#include "kernel/base/errors.h"
#include "kernel/tendrildb/errors.h"

namespace tendrildb {

namespace {

thread_local std::shared_ptr<DbContext> bound_context;

[[noreturn]] void RethrowPoisoned(const std::exception_ptr& failure) {
  // A cancellation stays a cancellation when wrapped, so callers can still tell it from an error.
  if (quill::runtime::IsCancellation(failure)) throw quill::runtime::CancellationException("DBContext is poisoned", failure);
  throw quill::util::Error("DBContext is poisoned", failure);
}

}  // namespace

QPtr DbContext::impl() const {
  if (std::holds_alternative<Closed>(slot_)) throw quill::util::Error("change closed");
  if (const auto* failure = std::get_if<std::exception_ptr>(&slot_)) {
    RethrowPoisoned(*failure);
  }
  // The QPtr in the slot may be null, so a null pointer and an empty slot both reach the exception
  // below.
  if (const auto* q = std::get_if<QPtr>(&slot_); q && *q) return *q;
  throw quill::util::MissingValueException("the database context holds no query API");
}

std::shared_ptr<DbContext> DbContext::threadBound() {
  if (!bound_context) throw OutOfDbContext();
  return bound_context;
}

std::shared_ptr<DbContext> DbContext::threadBoundOrNull() { return bound_context; }

std::shared_ptr<DbContext> DbContext::bindToThread(std::shared_ptr<DbContext> context) {
  // After the swap the parameter holds the previous binding, or null if there was none.
  std::swap(bound_context, context);
  return context;
}

std::any DbContextElement::UpdateThreadContext() const { return DbContext::bindToThread(context_); }

void DbContextElement::RestoreThreadContext(std::any old_state) const {
  // any_cast needs the exact type that UpdateThreadContext stored; anything else throws
  // bad_any_cast.
  DbContext::bindToThread(std::any_cast<std::shared_ptr<DbContext>>(std::move(old_state)));
}

}  // namespace tendrildb
