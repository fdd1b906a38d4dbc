#pragma once
// The elements of a task context (kernel/runtime/context.h), declared below the runtime so that a
// library can offer an element (the entity database's context) without depending on the runtime.
// Elements are looked up by key identity; a key is a ContextKey object with static storage (or owned
// by something that outlives every context holding the element).

#include <any>
#include <string>

namespace quill::runtime {

struct ContextKey {
  const char* name;
};

class ContextElement {
 public:
  virtual ~ContextElement() = default;
  virtual const ContextKey* key() const = 0;
  virtual std::string Text() const { return key()->name; }
  // Non-null for elements that re-bind thread-local state (saves a dynamic cast per context).
  virtual const class ThreadContextElement* AsThreadContextElement() const { return nullptr; }
};

// An element that re-binds thread-local state while its task runs: Update runs every time the task
// resumes on a thread and returns the previous state; Restore gets that state back when the task
// leaves the thread.
class ThreadContextElement : public ContextElement {
 public:
  virtual std::any UpdateThreadContext() const = 0;
  virtual void RestoreThreadContext(std::any old_state) const = 0;
  const ThreadContextElement* AsThreadContextElement() const final { return this; }
};

}  // namespace quill::runtime
