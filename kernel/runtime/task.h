#pragma once
// Task<T>: a lazy coroutine. Nothing runs until it is awaited (co_await task) or launched in a scope;
// an awaited task runs in the awaiting task's job and context, like a plain call.

#include "kernel/runtime/context.h"
#include "kernel/runtime/recycling.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quill::runtime {

// The base of an awaiter that waits for nothing outside its own task (it reads or hands over the
// task's own state): going on past it is no resumption, so the task's reads keep their database.
struct NoWait {};

// The base of an awaiter that, when its task goes on without suspending, binds the task's view itself,
// with the exact database its wait produced (cheaper than reading the source's newest one again).
struct BindsOwnView {};

// Every coroutine of the runtime knows the context it runs in; awaitables read it from the promise.
class PromiseBase {
 public:
  const Context* context() const { return context_; }
  void set_context(const Context* context) { context_ = context; }

  // Every co_await of a runtime coroutine passes here: a wait that lets the task go on without
  // suspending binds what a resumption would (detail::GoingOnInPlace).
  template <class A>
  decltype(auto) await_transform(A&& awaitable);

 private:
  const Context* context_ = nullptr;
};

template <class P>
concept RuntimePromise = std::is_base_of_v<PromiseBase, P>;

template <class T>
class Task;
template <class T>
class EagerTask;

namespace detail {

// Where an eagerly started task's end meets its awaiter (EagerTask): whichever comes second goes on.
struct EagerMeeting {
  static constexpr int kRunning = 0;
  static constexpr int kWaiting = 1;
  static constexpr int kDone = 2;
  std::atomic<int> state{kRunning};
  const Context* awaiter_context = nullptr;
  std::coroutine_handle<> awaiter;
};
// The task's side, at its final suspension: resumes a waiting awaiter through its dispatcher.
void ArriveAtEagerEnd(EagerMeeting& meeting) noexcept;

template <class T>
class Result {
 public:
  void set_value(T value) { value_.template emplace<1>(std::move(value)); }
  void set_exception(std::exception_ptr e) { value_.template emplace<2>(std::move(e)); }
  T get() {
    if (value_.index() == 2) std::rethrow_exception(std::get<2>(value_));
    return std::move(std::get<1>(value_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> value_;
};

template <>
class Result<void> {
 public:
  void set_value() {}
  void set_exception(std::exception_ptr e) { failure_ = std::move(e); }
  void get() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

template <class T>
class TaskPromiseBase : public PromiseBase, public RecycledFrame {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }
  auto final_suspend() noexcept {
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
        if (!eager) return continuation;
        // The awaiter may destroy this frame once told: nothing here touches it afterwards.
        ArriveAtEagerEnd(*eager);
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
      std::coroutine_handle<> continuation;
      EagerMeeting* eager;
    };
    return Final{continuation_, eager_};
  }
  void unhandled_exception() { result_.set_exception(std::current_exception()); }
  void set_continuation(std::coroutine_handle<> c) { continuation_ = c; }
  Result<T>& result() { return result_; }
  void set_eager(EagerMeeting* meeting) { eager_ = meeting; }

 protected:
  Result<T> result_;
  std::coroutine_handle<> continuation_ = std::noop_coroutine();
  EagerMeeting* eager_ = nullptr;
};

template <class T>
class TaskPromise : public TaskPromiseBase<T> {
 public:
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& value) {
    this->result_.set_value(T(std::forward<U>(value)));
  }
};

template <>
class TaskPromise<void> : public TaskPromiseBase<void> {
 public:
  Task<void> get_return_object();
  void return_void() {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }
  bool valid() const { return static_cast<bool>(handle_); }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    bool await_ready() noexcept { return false; }
    template <RuntimePromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      handle_.promise().set_context(awaiting.promise().context());
      handle_.promise().set_continuation(awaiting);
      return handle_;
    }
    T await_resume() { return handle_.promise().result().get(); }

   private:
    std::coroutine_handle<promise_type> handle_;
  };
  Awaiter operator co_await() && noexcept { return Awaiter(handle_); }
  auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

 private:
  friend class EagerTask<T>;
  std::coroutine_handle<promise_type> handle_;
};

template <class T>
Task<T> detail::TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> detail::TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

namespace detail {

// A wait whose event may have come already, so that the task goes on without suspending (its
// await_ready or a bool await_suspend says so). The task then goes on as a resumption would: its thread
// context is applied in place, so what the elements bind (a thread-bound database) is at least as new
// as the event, which another task may have caused a moment before.
template <class Awaiter>
struct GoingOnInPlace {
  Awaiter awaiter;  // the wait's awaiter, or a reference to the one the co_await expression holds
  const Context* context;

  bool await_ready() {
    if (!awaiter.await_ready()) return false;
    ApplyThreadContextInPlace(context);
    return true;
  }
  template <class P>
  auto await_suspend(std::coroutine_handle<P> h) {
    if constexpr (std::is_same_v<decltype(awaiter.await_suspend(h)), bool>) {
      if (awaiter.await_suspend(h)) return true;
      ApplyThreadContextInPlace(context);
      return false;
    } else {
      return awaiter.await_suspend(h);
    }
  }
  decltype(auto) await_resume() { return awaiter.await_resume(); }
};

}  // namespace detail

template <class A>
decltype(auto) PromiseBase::await_transform(A&& awaitable) {
  using Plain = std::remove_cvref_t<A>;
  if constexpr (IsTask<Plain>::value || std::is_base_of_v<NoWait, Plain> || std::is_base_of_v<BindsOwnView, Plain>) {
    // awaiting a task is a call, a NoWait waits for nothing, and a BindsOwnView binds the view itself
    return std::forward<A>(awaitable);
  } else if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
    using Awaiter = decltype(std::forward<A>(awaitable).operator co_await());
    return detail::GoingOnInPlace<Awaiter>{std::forward<A>(awaitable).operator co_await(), context_};
  } else {
    return detail::GoingOnInPlace<std::remove_reference_t<A>&>{awaitable, context_};
  }
}

// co_await CurrentContext(): the context of the running task (a copy).
struct CurrentContextAwaiter : NoWait {
  const Context* context = nullptr;
  bool await_ready() noexcept { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    context = h.promise().context();
    return false;
  }
  Context await_resume() noexcept { return *context; }
};
inline CurrentContextAwaiter CurrentContext() { return {}; }

// co_await ContextOfTask(): the running task's context itself, for runtime code that knows it
// outlives the use.
struct ContextOfTaskAwaiter : CurrentContextAwaiter {
  const Context& await_resume() noexcept { return *context; }
};
inline ContextOfTaskAwaiter ContextOfTask() { return {}; }

namespace detail {

// A self-destroying coroutine that drives a task to its end; the first resume starts it.
class Driver {
 public:
  struct promise_type : PromiseBase, RecycledFrame {
    Driver get_return_object() { return Driver(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Driver(std::coroutine_handle<promise_type> h) : handle_(h) {}
  Driver(Driver&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  ~Driver() {
    if (handle_) handle_.destroy();
  }
  void set_context(const Context* context) { handle_.promise().set_context(context); }
  // Hands over the suspended coroutine; whoever resumes it lets it destroy itself at the end.
  std::coroutine_handle<> release() { return std::exchange(handle_, {}); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace detail

}  // namespace quill::runtime
