#pragma once
// The task context: an immutable set of typed elements (kernel/base/context_element.h), at most one
// per key, inherited by child tasks.
//
// A context is a chain of layers: each layer holds the elements it adds over the context it extends,
// so extending a context copies none of its elements (a launched task's context is its scope's with
// one layer holding the job). Chains are cut at a small depth by folding them into one layer, which
// bounds lookups. A job never holds a context, so an element may hold the job of a task that runs
// under it without making a cycle.

#include "kernel/base/context_element.h"

#include <boost/container/small_vector.hpp>

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  class Layer;

  Context() = default;
  // A context of one element.
  Context(std::shared_ptr<ContextElement> element);  // NOLINT: elements convert to contexts

  // This context with `other`'s elements added; an element of `other` replaces one of the same key.
  Context operator+(const Context& other) const;
  // This context with one element added (or replacing the one of its key).
  Context With(std::shared_ptr<ContextElement> element) const;
  Context Minus(const ContextKey* key) const;

  ContextElement* Find(const ContextKey* key) const;
  std::shared_ptr<ContextElement> FindShared(const ContextKey* key) const;
  template <class E>
  std::shared_ptr<E> Get() const {
    return std::static_pointer_cast<E>(FindShared(&E::kKey));
  }

  // The job and dispatcher elements, cached (every suspension reads them).
  Job* job() const;
  std::shared_ptr<Job> job_ptr() const;
  Dispatcher* dispatcher() const;
  // The elements, in key order.
  Elements elements() const;
  bool empty() const { return !layer_; }
  bool HasThreadElements() const;

  // "[Element, Element, ...]" in key order.
  std::string Text() const;

 private:
  friend class ThreadContextScope;
  explicit Context(std::shared_ptr<const Layer> layer) : layer_(std::move(layer)) {}
  // `parent` with `elements` (in key order) added, folding a chain that has grown deep.
  static Context Layered(Context parent, Elements elements);
  // The visible elements in key order, except the one of `except`.
  Elements Collect(const ContextKey* except = nullptr) const;

  std::shared_ptr<const Layer> layer_;
};

class Context::Layer {
 public:
  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  // The context this layer extends.
  const Context& parent() const { return parent_; }

 private:
  friend class Context;
  friend class ThreadContextScope;
  struct Entry {
    const ContextKey* key;
    std::shared_ptr<ContextElement> element;
  };
  // Fills the cached job, dispatcher and thread elements from the entries and the parent.
  void Resolve();

  Context parent_;
  boost::container::small_vector<Entry, 2> entries_;  // in key order
  Job* job_ = nullptr;
  Dispatcher* dispatcher_ = nullptr;
  // The layer whose thread_elements_ are this context's thread elements (this one or an ancestor).
  const Layer* threads_ = nullptr;
  boost::container::small_vector<const ThreadContextElement*, 2> thread_elements_;  // in key order
  uint32_t depth_ = 1;
};

inline bool Context::HasThreadElements() const { return layer_ && layer_->threads_; }

// Applies the thread context elements of a context for its lifetime (update on construction, restore
// in reverse order on destruction). Holds the context, so the caller's copy may die meanwhile.
class ThreadContextScope {
 public:
  explicit ThreadContextScope(const Context& context);
  ~ThreadContextScope();
  ThreadContextScope(const ThreadContextScope&) = delete;
  ThreadContextScope& operator=(const ThreadContextScope&) = delete;

 private:
  Context held_;
  boost::container::small_vector<std::any, 2> saved_;
};

// For a task that goes on in place after a wait whose event another task may have caused (a join of
// a job that has completed, a value already queued): applies the task's thread elements once, as a
// resumption would, so what they bind (a thread-bound database) is at least as new as the event. The
// runtime's co_await does it for every wait (PromiseBase::await_transform).
inline void ApplyThreadContextInPlace(const Context* context) {
  if (context && context->HasThreadElements()) ThreadContextScope applied(*context);
}


}  // namespace quill::runtime
