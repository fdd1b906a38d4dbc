#pragma once
// The task context: an immutable set of typed elements (kernel/base/context_element.h), at most one
// per key, inherited by child tasks.

#include "kernel/base/context_element.h"

#include <boost/container/small_vector.hpp>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill::runtime {

class Job;
class Dispatcher;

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
  using Elements = boost::container::small_vector<std::shared_ptr<ContextElement>, 6>;
  using ThreadElements = boost::container::small_vector<std::shared_ptr<const ThreadContextElement>, 2>;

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
  const Elements& elements() const;
  const ThreadElements& thread_elements() const;
  bool empty() const { return !impl_ || impl_->elements.empty(); }

  // "[Element, Element, ...]" in key order.
  std::string Text() const;

 private:
  struct Impl {
    Elements elements;  // sorted by key address
    ThreadElements thread_elements;
    Job* job = nullptr;
    Dispatcher* dispatcher = nullptr;
  };
  static Context FromElements(Elements elements);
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
