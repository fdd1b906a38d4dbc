#pragma once
// The task context: an immutable set of typed elements, at most one per key, inherited by child
// tasks. Elements are looked up by key identity; a key is a ContextKey object with static storage
// (or owned by something that outlives every context holding the element).

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill::runtime {

class Job;
class Dispatcher;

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

// The name of a task, for diagnostics.
class TaskName final : public ContextElement {
 public:
  static constexpr ContextKey kKey{"TaskName"};
  explicit TaskName(std::string name) : name_(std::move(name)) {}
  const ContextKey* key() const override { return &kKey; }
  std::string Text() const override { return "TaskName(" + name_ + ")"; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class Context {
 public:
  Context() = default;
  // A context of one element.
  Context(std::shared_ptr<ContextElement> element);  // NOLINT: elements convert to contexts

  // This context with `other`'s elements added; an element of `other` replaces one of the same key.
  Context operator+(const Context& other) const;
  // This context with one element added (or replacing the one of its key).
  Context With(std::shared_ptr<ContextElement> element) const;
  Context Minus(const ContextKey* key) const;

  const std::shared_ptr<ContextElement>* Find(const ContextKey* key) const;
  template <class E>
  std::shared_ptr<E> Get() const {
    const auto* found = Find(&E::kKey);
    return found ? std::static_pointer_cast<E>(*found) : nullptr;
  }

  // The job and dispatcher elements, cached (every suspension reads them).
  Job* job() const { return impl_ ? impl_->job : nullptr; }
  std::shared_ptr<Job> job_ptr() const;
  Dispatcher* dispatcher() const { return impl_ ? impl_->dispatcher : nullptr; }
  const std::vector<std::shared_ptr<ContextElement>>& elements() const;
  const std::vector<std::shared_ptr<const ThreadContextElement>>& thread_elements() const;
  bool empty() const { return !impl_ || impl_->elements.empty(); }

  // "[Element, Element, ...]" in key order.
  std::string Text() const;

 private:
  struct Impl {
    std::vector<std::shared_ptr<ContextElement>> elements;  // sorted by key address
    std::vector<std::shared_ptr<const ThreadContextElement>> thread_elements;
    Job* job = nullptr;
    Dispatcher* dispatcher = nullptr;
  };
  static Context FromElements(std::vector<std::shared_ptr<ContextElement>> elements);
  std::shared_ptr<const Impl> impl_;
};

// Applies the thread context elements of a context for its lifetime (update on construction, restore
// in reverse order on destruction). Holds its own references, so the context may die meanwhile.
class ThreadContextScope {
 public:
  explicit ThreadContextScope(const Context& context);
  ~ThreadContextScope();
  ThreadContextScope(const ThreadContextScope&) = delete;
  ThreadContextScope& operator=(const ThreadContextScope&) = delete;

 private:
  std::vector<std::pair<std::shared_ptr<const ThreadContextElement>, std::any>> saved_;
};

}  // namespace quill::runtime
