#pragma once
// Awaiting Asio operations from tasks: pass `use_task` as the completion token,
//
//   size_t n = co_await socket.async_read_some(buffer, use_task);
//
// An error code in the completion becomes a boost::system::system_error. Cancelling the task emits
// a terminal cancellation on the operation; the task resumes only once the operation has completed,
// so buffers stay valid, and then throws the cancellation.
//
// Cancellation slots are not thread-safe, so the emit always runs on the operation's executor: the
// initiation's when it names one, otherwise the one the operation asks its handler for (Beast's
// composed operations, which start on their stream's executor). A cancellation that comes before
// the executor is known is held until it is; one that comes after the completion does nothing. The
// executor must run one handler at a time (a strand, or an io_context run on one thread), as Asio
// requires for the operation itself.

#include "kernel/runtime/suspension.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

namespace quill::runtime {

struct UseTask {};
inline constexpr UseTask use_task{};

namespace detail {

template <class Executor>
inline constexpr bool kIsSystemExecutor = false;
template <class Blocking, class Relationship, class Allocator>
inline constexpr bool kIsSystemExecutor<boost::asio::basic_system_executor<Blocking, Relationship, Allocator>> = true;

// One awaited operation in one block: the task's suspension, the operation's result, and its
// cancellation state, shared by the awaiter, the handler and the emits on their way to the
// operation's executor. It is also the listener on the task's cancellation: a cancellation emits a
// terminal cancellation on the operation, whose completion then resumes the task.
template <class... Args>
class AsioWait final : public Suspension, public std::enable_shared_from_this<AsioWait<Args...>> {
 public:
  using Suspension::Suspension;
  std::optional<std::tuple<std::decay_t<Args>...>> result;

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // The executor the operation runs on; the first one learnt counts. A held cancellation goes to it.
  template <class Executor>
  void Learn(const Executor& executor) {
    if constexpr (!kIsSystemExecutor<Executor> && std::is_constructible_v<boost::asio::any_io_executor, const Executor&>) {
      if (flags_.load(std::memory_order_acquire) & kLearning) return;
      if (flags_.fetch_or(kLearning, std::memory_order_acq_rel) & kLearning) return;  // another call learns it
      // Untracked: a kept executor must not keep its context running after the operation.
      executor_.emplace(boost::asio::prefer(boost::asio::any_io_executor(executor),
                                            boost::asio::execution::outstanding_work.untracked));
      const int before = flags_.fetch_or(kExecutorKnown, std::memory_order_acq_rel);
      if ((before & kHeld) == 0 || (before & kCompleted) != 0) return;
      // Posted, never run inline: this may be called from within the operation's initiation.
      boost::asio::post(*executor_, [self = this->shared_from_this()] { self->EmitHere(); });
    }
  }

  // The task's cancellation, from any thread: cancels the operation on its executor, inline when
  // already running there; held until the executor is known (Learn then sends it on).
  void OnJobEvent(const std::exception_ptr&) noexcept override {
    const int before = flags_.fetch_or(kHeld, std::memory_order_acq_rel);
    if ((before & kCompleted) != 0 || (before & kExecutorKnown) == 0) return;
    try {
      boost::asio::dispatch(*executor_, [self = this->shared_from_this()] { self->EmitHere(); });
    } catch (...) {
      // Out of memory: the operation then ends by itself.
    }
  }

  // On the operation's executor, when it completes: later emits find nothing to cancel.
  template <class... A>
  void Complete(A&&... args) {
    flags_.fetch_or(kCompleted, std::memory_order_acq_rel);
    signal_.slot().clear();
    result.emplace(std::forward<A>(args)...);
    if (TryClaim(0)) RequestResume();
  }

 private:
  // Bits of flags_: each is set once. The executor is written before kExecutorKnown is published.
  static constexpr int kExecutorKnown = 1;
  static constexpr int kHeld = 2;  // cancelled
  static constexpr int kCompleted = 4;
  static constexpr int kLearning = 8;  // claimed by the call that writes the executor

  void EmitHere() {
    if (flags_.load(std::memory_order_acquire) & kCompleted) return;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::cancellation_signal signal_;  // used on the operation's executor only
  std::atomic<int> flags_{0};
  std::optional<boost::asio::any_io_executor> executor_;
};

template <class... Args>
class AsioHandler {
 public:
  using cancellation_slot_type = boost::asio::cancellation_slot;
  explicit AsioHandler(std::shared_ptr<AsioWait<Args...>> wait) : wait_(std::move(wait)) {}
  cancellation_slot_type get_cancellation_slot() const noexcept { return wait_->slot(); }
  template <class... A>
  void operator()(A&&... args) {
    wait_->Complete(std::forward<A>(args)...);
  }
  // Called when the operation asks for the handler's executor, with its own as the default.
  template <class Executor>
  void Learn(const Executor& executor) const noexcept {
    try {
      wait_->Learn(executor);
    } catch (...) {
      // Out of memory: the cancellation then waits for the operation to end by itself.
    }
  }

 private:
  std::shared_ptr<AsioWait<Args...>> wait_;
};

template <class Signature, class Init, class... InitArgs>
class AsioAwaiter;

template <class... Args, class Init, class... InitArgs>
class AsioAwaiter<void(Args...), Init, InitArgs...> {
  using Values = std::tuple<std::decay_t<Args>...>;
  using Wait = AsioWait<Args...>;
  static constexpr bool kHasErrorCode =
      sizeof...(Args) > 0 && std::is_same_v<std::decay_t<std::tuple_element_t<0, std::tuple<Args..., void>>>,
                                            boost::system::error_code>;

 public:
  template <class I, class... A>
  explicit AsioAwaiter(I&& init, A&&... args) : init_(std::forward<I>(init)), args_(std::forward<A>(args)...) {}

  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    context_ = h.promise().context();
    if ((error_ = PendingCancellation(context_))) return false;
    wait_ = std::allocate_shared<Wait>(RecyclingAllocator<Wait>(), h, context_);
    if constexpr (requires { init_.get_executor(); }) wait_->Learn(init_.get_executor());
    std::apply([&](auto&&... args) { std::move(init_)(AsioHandler<Args...>(wait_), std::move(args)...); },
               std::move(args_));
    wait_->WatchCancellation(context_->job(), wait_);
    return wait_->FinishSuspending();
  }

  auto await_resume() {
    if (error_) std::rethrow_exception(error_);
    wait_->StopWatching();
    Values& values = *wait_->result;
    if constexpr (kHasErrorCode) {
      const auto& code = std::get<0>(values);
      if (code) {
        if (code == boost::asio::error::operation_aborted) {
          if (auto cancelled = PendingCancellation(context_)) std::rethrow_exception(cancelled);
        }
        throw boost::system::system_error(code);
      }
      return Tail<1>(values, std::make_index_sequence<sizeof...(Args) - 1>());
    } else {
      return Tail<0>(values, std::make_index_sequence<sizeof...(Args)>());
    }
  }

 private:
  template <size_t kFrom, size_t... I>
  static auto Tail(Values& values, std::index_sequence<I...>) {
    if constexpr (sizeof...(I) == 0) {
      return;
    } else if constexpr (sizeof...(I) == 1) {
      return std::move(std::get<kFrom>(values));
    } else {
      return std::make_tuple(std::move(std::get<kFrom + I>(values))...);
    }
  }

  Init init_;
  std::tuple<InitArgs...> args_;
  const Context* context_ = nullptr;
  std::shared_ptr<Wait> wait_;
  std::exception_ptr error_;
};

}  // namespace detail
}  // namespace quill::runtime

template <class... Args>
struct boost::asio::async_result<quill::runtime::UseTask, void(Args...)> {
  template <class Init, class... InitArgs>
  static auto initiate(Init&& init, quill::runtime::UseTask, InitArgs&&... args) {
    return quill::runtime::detail::AsioAwaiter<void(Args...), std::decay_t<Init>, std::decay_t<InitArgs>...>(
        std::forward<Init>(init), std::forward<InitArgs>(args)...);
  }
};

// The handler keeps the executor the operation would use and learns it on the way.
template <class... Args, class Executor>
struct boost::asio::associated_executor<quill::runtime::detail::AsioHandler<Args...>, Executor> {
  using type = Executor;
  static type get(const quill::runtime::detail::AsioHandler<Args...>&) noexcept
    requires std::is_default_constructible_v<Executor>
  {
    return type();
  }
  static type get(const quill::runtime::detail::AsioHandler<Args...>& handler, const Executor& executor) noexcept {
    handler.Learn(executor);
    return executor;
  }
};
