#pragma once
// Per-thread variables and the task context element that carries a variable's value along with a
// task: while the task runs (on whatever thread), the variable reads the element's value; when the
// task leaves the thread, the thread's own value is back.

#include "kernel/base/errors.h"
#include "kernel/runtime/context.h"

#include <fmt/format.h>

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace quill::multiplatform::shims {

namespace detail {

// Every thread's values, by variable id (ids are never reused).
inline std::unordered_map<uint64_t, std::any>& ThreadValues() {
  thread_local std::unordered_map<uint64_t, std::any> values;
  return values;
}
inline std::atomic<uint64_t> next_thread_local_id{1};

template <class T>
concept Formattable = requires(const T& v) { fmt::format("{}", v); };
template <class T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string>;
};

// The text of a value that may be null.
template <class T>
std::string ValueText(const T& value) {
  if constexpr (requires { value == nullptr; }) {
    if (value == nullptr) return "null";
    if constexpr (HasText<std::remove_cvref_t<decltype(*value)>>) return value->Text();
    else if constexpr (Formattable<std::remove_cvref_t<decltype(*value)>>) return fmt::format("{}", *value);
    else return fmt::format("{}", static_cast<const void*>(&*value));
  } else if constexpr (requires { value.has_value(); *value; }) {
    return value.has_value() ? ValueText(*value) : "null";
  } else if constexpr (HasText<T>) {
    return value.Text();
  } else if constexpr (Formattable<T>) {
    return fmt::format("{}", value);
  } else {
    return "?";
  }
}

}  // namespace detail

// A per-thread variable. Copies share the variable (the same identity); the first read on a thread
// yields initial(). T should have an empty state standing for null (a pointer, an optional).
template <class T>
class ThreadLocal {
 public:
  explicit ThreadLocal(std::function<T()> initial = [] { return T{}; })
      : state_(std::make_shared<State>(std::move(initial))) {}

  T Get() const {
    auto& values = detail::ThreadValues();
    auto it = values.find(state_->id);
    if (it == values.end()) it = values.emplace(state_->id, std::any(state_->initial())).first;
    return std::any_cast<const T&>(it->second);
  }
  void Set(T value) const { detail::ThreadValues()[state_->id] = std::any(std::move(value)); }

  bool valid() const { return state_ != nullptr; }  // false only for a moved-from variable
  uint64_t id() const { return state_->id; }
  const runtime::ContextKey* context_key() const { return &state_->key; }
  std::string Text() const { return fmt::format("ThreadLocal@{:x}", state_->id); }
  bool operator==(const ThreadLocal& other) const { return state_ == other.state_; }

 private:
  struct State {
    explicit State(std::function<T()> init) : initial(std::move(init)), id(detail::next_thread_local_id.fetch_add(1)) {}
    std::function<T()> initial;
    uint64_t id;
    runtime::ContextKey key{"ThreadLocal"};
  };
  std::shared_ptr<State> state_;
};

// The context key of a ThreadLocalElement: equal when it holds the same variable (identity).
template <class T>
struct ThreadLocalKey {
  ThreadLocal<T> threadLocal;
  bool operator==(const ThreadLocalKey& other) const { return threadLocal == other.threadLocal; }
  int32_t Hash() const { return static_cast<int32_t>(threadLocal.id() ^ (threadLocal.id() >> 32)); }
  std::string Text() const { return "ThreadLocalKey(threadLocal=" + threadLocal.Text() + ")"; }
};

template <class T>
class ThreadLocalElement final : public runtime::ThreadContextElement {
 public:
  ThreadLocalElement(T value, ThreadLocal<T> thread_local_var)
      : value_(std::move(value)), threadLocal_(Checked(thread_local_var)), key_{threadLocal_} {}

  const T& value() const { return value_; }
  const ThreadLocal<T>& threadLocal() const { return threadLocal_; }
  const ThreadLocalKey<T>& thread_local_key() const { return key_; }

  const runtime::ContextKey* key() const override { return threadLocal_.context_key(); }
  std::string Text() const override {
    return "ThreadLocal(value=" + detail::ValueText(value_) + ", threadLocal = " + threadLocal_.Text() + ")";
  }
  std::any UpdateThreadContext() const override {
    T old = threadLocal_.Get();
    threadLocal_.Set(value_);
    return std::any(std::move(old));
  }
  void RestoreThreadContext(std::any old_state) const override {
    threadLocal_.Set(std::any_cast<T>(std::move(old_state)));
  }

 private:
  static const ThreadLocal<T>& Checked(const ThreadLocal<T>& var) {
    if (!var.valid()) throw quill::util::IllegalArgumentException("threadLocal must not be null");
    return var;
  }
  T value_;
  ThreadLocal<T> threadLocal_;
  ThreadLocalKey<T> key_;
};

// A context element that makes `thread_local_var` read `value` on whatever thread runs the task.
template <class T>
std::shared_ptr<ThreadLocalElement<T>> AsContextElement(const ThreadLocal<T>& thread_local_var, T value) {
  return std::make_shared<ThreadLocalElement<T>>(std::move(value), thread_local_var);
}

}  // namespace quill::multiplatform::shims
